// The application Glix client on a real "GLIX" thread and a test clock: numbering,
// matching responses, the 10 s time-out and its one end, what is refused, a full
// queue, a stopped client, transactions that cannot be sent, and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AppGlixTestClient.h"
#include "conference-server/AppGlixTransaction.h"

namespace {

using GlixClient = AppGlixClientFixture;

// Wraps a bare selection element in a full response whose code is fixed to OK. The number must be
// one the client has given out for a waiting request: GlixResponseTo(2, "<EndpointCapabilities/>")
// answers the request sent with RequestID 2.
std::string GlixResponseTo(uint32_t number, const char *selection) {
    return std::string(AppGlixClientFixture::kOpen) + "<Response><RequestID>" + std::to_string(number) +
           "</RequestID><ResponseCode>OK</ResponseCode>" + selection + "</Response>" + AppGlixClientFixture::kClose;
}

bool GlixContains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Both transactions are created and handed over in the same order, so the request must carry 1 and
// the indication 2. Separate counters for the two message types would give 1 twice.
TEST_F(GlixClient, RequestAndIndicationShareOneCounter) {
    AppGlixTransaction *subscribe = AppGlixEventSubscribeTransactionCreate(client, GLIX_SUBSCRIBE_FECC_ENDPOINT_UPDATE,
                                                                           ZET_TRUE);
    AppGlixTransaction *command =
        AppGlixRemoteControlTransactionCreate(client, "a", "b", APPGLIX_CAMERA_PAN_LEFT, nullptr, nullptr);
    ASSERT_NE(subscribe, nullptr);
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(AppGlixTransactionSendRequest(subscribe));
    ASSERT_TRUE(AppGlixTransactionSendIndication(command));
    // A successful hand-over only means that the transaction was queued. The texts are written
    // later on the client's thread, so the test has to wait for both before it indexes into the
    // list.
    ASSERT_TRUE(owner.waitSent(2));
    const auto sent = owner.sent();
    EXPECT_TRUE(GlixContains(sent[0].text, "<Request><RequestID>1</RequestID><EventSubscribe>")) << sent[0].text;
    EXPECT_TRUE(GlixContains(sent[1].text, "<IndicationID>2</IndicationID><RemoteControl>")) << sent[1].text;
    EXPECT_EQ(sent[0].transaction, subscribe);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Sending data of size " + std::to_string(sent[0].text.size()) +
                                                 " on channel EMCP"),
              1u);
    // The indication never waits; the request is still waiting when the client stops, which releases it.
    Drain();
    // Drain adds one delivered event of its own, so a count of 1 means that neither transaction
    // came back to the owner. The other tests count Drain's event in the same way.
    EXPECT_EQ(owner.delivered().size(), 1u);
}

// The responses arrive in the reverse order of the requests, 2 before 1, so a client that simply
// paired them with the oldest waiting request would fail here.
TEST_F(GlixClient, ResponseWithinTenSecondsIsDeliveredOnceAndAgainRefused) {
    AppGlixTransaction *subscribe = AppGlixEventSubscribeTransactionCreate(client, GLIX_SUBSCRIBE_FECC_ENDPOINT_UPDATE,
                                                                           ZET_TRUE);
    AppGlixTransaction *publish = AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1");
    ASSERT_TRUE(AppGlixTransactionSendRequest(subscribe));
    ASSERT_TRUE(AppGlixTransactionSendRequest(publish));
    ASSERT_TRUE(owner.waitSent(2));
    // Seeing the texts sent does not yet prove that the timers are set. Both must be counted
    // before the clock moves, because a timer set after the advance would run from the later time
    // and spoil the boundary check.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetTimerManagerGetTimerCount(timers, 0) == 2; }));
    // One unit short of the deadline, the last moment at which a response must still be accepted.
    timers.advance(APPGLIX_RESPONSE_TIMEOUT - 1);

    ASSERT_TRUE(Receive(GlixResponseTo(2, "<EndpointCapabilities/>")));
    ASSERT_TRUE(Receive(GlixResponseTo(1, "<EventSubscribe/>")));
    ASSERT_TRUE(owner.waitDelivered(2));
    auto delivered = owner.delivered();
    EXPECT_EQ(delivered[0].event, APPGLIX_EVENT_RESPONSE_PUBLISHCAPABILITIES);
    EXPECT_EQ(delivered[0].transaction, publish);
    EXPECT_EQ(delivered[1].event, APPGLIX_EVENT_RESPONSE_EVENTSUBSCRIBE);
    EXPECT_EQ(delivered[1].transaction, subscribe);
    // The response hangs on the transaction that asked for it, so the owner reads the answer from
    // the same object that it created and still has to close.
    ASSERT_NE(subscribe->response, nullptr);
    EXPECT_EQ(GLIX20MessageSelectionGetResponse(&subscribe->response->messageSelection)->RequestID, 1u);
    EXPECT_EQ(subscribe->timer, nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received EventSubscribe response on channel EMCP with indication ID 1"),
              1u);

    // Number 1 has already been answered and no longer waits, so a second response with it is
    // refused and leads to no event.
    ASSERT_TRUE(Receive(GlixResponseTo(1, "<EventSubscribe/>")));
    ASSERT_TRUE(waitLog(ZET_LOG_LEVEL_WARNING, "Failed to handle GLIX Response"));
    // Counted without a further wait, which relies on this error being logged before the warning
    // awaited above.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Could not find transaction for received response"), 1u);
    // Both waits ended with their responses: the time has no more to say.
    EXPECT_EQ(ZetTimerManagerGetTimerCount(timers, 0), 0u);
    // A full time-out more would fire any timer left behind. The count of 3 below is the two
    // responses plus Drain's own event, so no time-out was added.
    timers.advance(APPGLIX_RESPONSE_TIMEOUT);
    Drain();
    EXPECT_EQ(owner.delivered().size(), 3u);
    // Delivery of a response does not end the transaction's life: the owner still closes each one,
    // once.
    ASSERT_TRUE(Close(subscribe));
    ASSERT_TRUE(Close(publish));
}

TEST_F(GlixClient, NoResponseTimesOutAfterTenSecondsAndALateOneIsRefused) {
    AppGlixTransaction *publish = AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1");
    ASSERT_TRUE(AppGlixTransactionSendRequest(publish));
    ASSERT_TRUE(owner.waitSent(1));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetTimerManagerGetTimerCount(timers, 0) == 1; }));
    timers.advance(APPGLIX_RESPONSE_TIMEOUT - 1);
    // Read straight after the advance, without waiting: the expiry is logged inside the call that
    // moves the clock. Only the delivery that follows goes through the client's thread and needs a
    // wait.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Timer expired for transaction with ID 1"), 0u);
    timers.advance(1);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Timer expired for transaction with ID 1"), 1u);
    ASSERT_TRUE(owner.waitDelivered(1));
    EXPECT_EQ(owner.delivered()[0].event, APPGLIX_EVENT_TRANSACTION_TIMEOUT);
    EXPECT_EQ(owner.delivered()[0].transaction, publish);
    // A time-out hands back the request with no response attached, so an owner must look at the
    // event before it touches this field.
    EXPECT_EQ(publish->response, nullptr);

    // The time-out has ended the wait for number 1, so the answer finds no transaction although
    // the owner has not closed the request yet.
    ASSERT_TRUE(Receive(GlixResponseTo(1, "<EndpointCapabilities/>")));
    ASSERT_TRUE(waitLog(ZET_LOG_LEVEL_ERROR, "Could not find transaction for received response"));
    Drain();
    // The time-out and Drain's event make 2; a late response that got through would make 3.
    EXPECT_EQ(owner.delivered().size(), 2u);
    ASSERT_TRUE(Close(publish));
}

TEST_F(GlixClient, ReceivedRequestsIndicationsAndExtensionsAreDelivered) {
    // Each row pairs one incoming text with the event, kind, number and log line that it must
    // produce.
    struct Case {
        std::string text;
        uint32_t event;
        AppGlixTransactionKind kind;
        // Taken from the RequestID or IndicationID in the text, so it is the peer's number and not
        // one from the client's own counter. An extension carries no ID and is expected to show 0.
        uint32_t number;
        const char *line;
    } cases[] = {
        {Document("<Request><RequestID>4</RequestID><BindUser><Username>u</Username></BindUser></Request>"),
         APPGLIX_EVENT_REQUEST_BINDUSER, APPGLIX_TRANSACTION_BINDUSER, 4,
         "Received BindUser request on channel EMCP with request ID 4"},
        {Document("<Request><RequestID>5</RequestID><UnbindUser/></Request>"), APPGLIX_EVENT_REQUEST_UNBINDUSER,
         APPGLIX_TRANSACTION_UNBINDUSER, 5, "Received UnbindUser request on channel EMCP with request ID 5"},
        {Document("<Request><RequestID>6</RequestID><MediaControl><Command>Mute</Command><MediaChannel>"
                  "<MediaType>Audio</MediaType><MediaSource>Local</MediaSource></MediaChannel></MediaControl>"
                  "</Request>"),
         APPGLIX_EVENT_REQUEST_MEDIACONTROL, APPGLIX_TRANSACTION_MEDIACONTROL, 6,
         "Received MediaCntrol request on channel EMCP with request ID 6"},
        {Document("<Request><RequestID>7</RequestID><Keypress><KeyCode>9</KeyCode></Keypress></Request>"),
         APPGLIX_EVENT_REQUEST_KEYPRESS, APPGLIX_TRANSACTION_KEYPRESS, 7,
         "Received Keypress request on channel EMCP with request ID 7"},
        {Document("<Request><RequestID>8</RequestID><EventNotify><FeccEndpointUpdate/></EventNotify></Request>"),
         APPGLIX_EVENT_REQUEST_EVENTNOTIFY, APPGLIX_TRANSACTION_EVENTNOTIFY, 8,
         "Received EventNotify request on channel EMCP with request ID 8"},
        {Document("<Indication><SourceUri>s</SourceUri><DestinationUri>d</DestinationUri><IndicationID>3"
                  "</IndicationID><RemoteControl><CameraCommand><CameraContol>ZoomIn</CameraContol>"
                  "</CameraCommand></RemoteControl></Indication>"),
         APPGLIX_EVENT_INDICATION_REMOTECONTROL, APPGLIX_TRANSACTION_REMOTECONTROL, 3,
         "Received RemoteControl indication on channel EMCP with indication ID 3"},
        {"<Root><Extension><Other>x</Other></Extension></Root>", APPGLIX_EVENT_EXTENSION,
         APPGLIX_TRANSACTION_EXTENSION, 0, "Received an extension message on channel EMCP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each text yields exactly one event, so the old size is the index of the new one. Waiting
        // for before + 1 makes that entry present before it is read.
        const size_t before = owner.delivered().size();
        // The peer's bytes end without a NUL: the client copies exactly the length given.
        std::string padded = c.text + "garbage";
        ASSERT_TRUE(AppGlixClientReceiveData(client, padded.data(), c.text.size()));
        ASSERT_TRUE(owner.waitDelivered(before + 1));
        const AppGlixTestOwner::Delivered d = owner.delivered()[before];
        EXPECT_EQ(d.event, c.event);
        EXPECT_EQ(d.transaction->kind, c.kind);
        EXPECT_EQ(d.transaction->number, c.number);
        EXPECT_EQ(d.transaction->client, client);
        EXPECT_EQ(d.transaction->response, nullptr);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, c.line), 1u);
        // A received transaction belongs to the owner once delivered, and closing it here keeps
        // the rows independent of each other.
        ASSERT_TRUE(Close(d.transaction));
    }
    Drain();
    // Delivery and close alone must not send anything: an answer to the peer's requests goes out
    // only when the owner responds.
    EXPECT_TRUE(owner.sent().empty());
}

// The texts fail at two different stages. The first three are well-formed requests that the client
// does not accept from a peer, among them the two kinds it sends itself. The other four do not get
// past parsing: an indication with an unexpected element, a cut-off document, an empty text and
// plain words.
TEST_F(GlixClient, RefusedTextsProduceNoEventAndNoAnswer) {
    const std::string texts[] = {
        Document("<Request><RequestID>1</RequestID><EventSubscribe><EventType>FeccEndpointUpdate</EventType>"
                 "<Subscribe>true</Subscribe></EventSubscribe></Request>"),
        Document("<Request><RequestID>2</RequestID><PublishCapabilities><ControllableCameraCapability>"
                 "<ControllableCamera><CameraIdentifier>c</CameraIdentifier></ControllableCamera>"
                 "</ControllableCameraCapability></PublishCapabilities></Request>"),
        Document("<Request><RequestID>3</RequestID><ServerEventNotify><ServerConferenceInfoUpdate><FullInfo>true"
                 "</FullInfo><RecordersAdded>false</RecordersAdded><RecorderCount>1</RecorderCount>"
                 "<WebcastersAdded>false</WebcastersAdded><WebcastCount>1</WebcastCount>"
                 "</ServerConferenceInfoUpdate></ServerEventNotify></Request>"),
        Document("<Indication><SourceUri>s</SourceUri><DestinationUri>d</DestinationUri><IndicationID>3"
                 "</IndicationID><Whiteboard/></Indication>"),
        Document("<Request><RequestID>4</RequestID><BindUser>"),
        "",
        "not xml at all",
    };
    // Receive succeeds even for these texts, since it only queues them. The refusal happens later
    // on the client's thread and shows up in the log alone.
    for (const std::string &text : texts)
        ASSERT_TRUE(Receive(text));
    Drain();
    EXPECT_EQ(owner.delivered().size(), 1u);
    EXPECT_TRUE(owner.sent().empty());
    // The counts split the seven texts: 3 unrecognized requests, each also giving the warning
    // below, and 4 parse failures. A text that moves from one stage to the other changes both
    // numbers.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Received unrecognized request"), 3u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Failed to handle GLIX Request"), 3u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "GLIX message parse failed"), 4u);
}

TEST_F(GlixClient, FullQueueRefusesAHandOverAfterThreeTries) {
    // Holds the client's thread inside the next delivery, so that nothing is taken off the queue
    // until release(). waitHeld must come before the filling: by then the extension has left the
    // queue, and exactly APPGLIX_QUEUE_CAPACITY more texts fit.
    owner.holdNext();
    ASSERT_TRUE(Receive("<Root><Extension/></Root>"));
    ASSERT_TRUE(owner.waitHeld());
    for (int i = 0; i < APPGLIX_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(Receive("x"));
    AppGlixTransaction *publish = AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1");
    EXPECT_FALSE(AppGlixTransactionSendRequest(publish));
    // None of the filling texts may have met a full queue, so all three errors come from the one
    // refused request: one for each try, followed by a single failure line for the whole
    // hand-over.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "ZetQueueTryPush() failed, queue probably full!"), 3u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Send of GLIX request failed"), 1u);
    owner.release();
    // Waits until each filler has been parsed and rejected, which proves that the queue has room
    // again for the second attempt.
    ASSERT_TRUE(waitLog(ZET_LOG_LEVEL_WARNING, "GLIX message parse failed", APPGLIX_QUEUE_CAPACITY));
    // Still the owner's, so it can be handed over again.
    EXPECT_TRUE(AppGlixTransactionSendRequest(publish));
    ASSERT_TRUE(owner.waitSent(1));
    // The refused attempt used up no number, so the request that finally goes out is still the
    // first.
    EXPECT_TRUE(GlixContains(owner.sent()[0].text, "<RequestID>1</RequestID>"));
}

TEST_F(GlixClient, AfterStopEveryHandOverIsRefused) {
    AppGlixTransaction *publish = AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1");
    ASSERT_NE(publish, nullptr);
    ASSERT_TRUE(AppGlixClientStop(client));
    // A refused send leaves the transaction with the caller, which is why the same one can be
    // passed to the next two calls. The close is different: it releases the transaction even when
    // refused, so publish must not be used after it.
    EXPECT_FALSE(AppGlixClientSendRequest(publish));
    EXPECT_FALSE(AppGlixClientSendResponse(publish));
    EXPECT_FALSE(AppGlixClientSendIndication(publish));
    EXPECT_FALSE(AppGlixClientTransactionClose(publish));
    EXPECT_FALSE(Receive("<Root><Extension/></Root>"));
    // Five hand-overs came before this line: request, response, indication, close and received
    // text. The close logs its own failure as well. The two calls below are made after the count
    // and are not part of it.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "GLIX is not started. Dropping event"), 5u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Send of GLIX transaction close event failed"), 1u);
    // Stopping is final: a stopped client cannot be started again.
    EXPECT_FALSE(AppGlixClientStart(client));
    EXPECT_FALSE(AppGlixClientSendRequest(nullptr));
    // The refused close released it (the allocator checks): nobody else would.
}

// The owner of delivered requests stops the client before answering (as the
// application logic does when it stops): a refused answer and the closes after
// it still release every transaction.
TEST_F(GlixClient, ClosesAfterStopReleaseDeliveredRequests) {
    // The baseline is taken before anything is received, so it holds the blocks already in use and
    // the comparison at the end sees only what the two requests added.
    const size_t before = allocator.liveBlocks();
    ASSERT_TRUE(Receive(Document("<Request><RequestID>4</RequestID><BindUser><Username>ann</Username></BindUser>"
                                 "</Request>")));
    ASSERT_TRUE(Receive(Document("<Request><RequestID>5</RequestID><UnbindUser/></Request>")));
    // Both must have reached the owner before the stop, since a request still in the queue would
    // be released by the client and not by the closes tested here.
    ASSERT_TRUE(owner.waitDelivered(2));
    ASSERT_TRUE(AppGlixClientStop(client));
    AppGlixTransaction *bind = owner.delivered()[0].transaction, *unbind = owner.delivered()[1].transaction;
    // The answer is refused, but bind remains the owner's and still needs its close. Whatever the
    // attempt allocated for the response has to go with it, or the block count below would differ.
    EXPECT_FALSE(AppGlixBindUserTransactionRespond(bind, GLIX_RESULT_SUCCESS, nullptr, "00ff"));
    // False reports only that the close could not be queued; the transaction is gone all the same.
    EXPECT_FALSE(Close(bind));
    EXPECT_FALSE(Close(unbind));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Send of GLIX transaction close event failed"), 2u);
    EXPECT_EQ(allocator.liveBlocks(), before) << "a closed transaction was kept";
}

// The response is handled while the time-out of the same request already waits in the queue.
TEST_F(GlixClient, ResponseAndAQueuedTimeOutEndTheRequestOnce) {
    AppGlixTransaction *subscribe = AppGlixEventSubscribeTransactionCreate(client, GLIX_SUBSCRIBE_FECC_ENDPOINT_UPDATE,
                                                                           ZET_TRUE);
    ASSERT_TRUE(AppGlixTransactionSendRequest(subscribe));
    ASSERT_TRUE(owner.waitSent(1));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetTimerManagerGetTimerCount(timers, 0) == 1; }));
    owner.holdNext();
    ASSERT_TRUE(Receive("<Root><Extension/></Root>"));
    ASSERT_TRUE(owner.waitHeld());
    // The order fixes the outcome. With the thread held, the response is queued first and the
    // expiry behind it, so after release() the response ends the wait and the expiry finds nothing
    // left to end.
    ASSERT_TRUE(Receive(GlixResponseTo(1, "<EventSubscribe/>")));
    timers.advance(APPGLIX_RESPONSE_TIMEOUT);
    ASSERT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Timer expired for transaction with ID 1"), 1u);
    owner.release();
    Drain();
    const auto delivered = owner.delivered();
    // The three are the held extension, the response and Drain's extension. A time-out event would
    // mean that the owner was told twice about the end of one request.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1].event, APPGLIX_EVENT_RESPONSE_EVENTSUBSCRIBE);
    EXPECT_EQ(delivered[1].transaction, subscribe);
    EXPECT_EQ(delivered[2].event, APPGLIX_EVENT_EXTENSION);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Time-out of transaction with ID 1 after its response ignored"), 1u);
    // One close from the owner; the allocator finds every block back at the end.
    ASSERT_TRUE(Close(subscribe));
    ASSERT_TRUE(Close(delivered[0].transaction));
    // Closes are queued too, so a second Drain lets the client handle them before the test ends.
    Drain();
}

TEST_F(GlixClient, TimeOutThatFindsTheQueueFullIsQueuedAgainLater) {
    AppGlixTransaction *publish = AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1");
    ASSERT_TRUE(AppGlixTransactionSendRequest(publish));
    // The timer is set on the client's thread, so this also shows that the request has been taken
    // off the queue before the thread is held and the queue filled.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetTimerManagerGetTimerCount(timers, 0) == 1; }));
    owner.holdNext();
    ASSERT_TRUE(Receive("<Root><Extension/></Root>"));
    ASSERT_TRUE(owner.waitHeld());
    for (int i = 0; i < APPGLIX_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(Receive("x"));
    timers.advance(APPGLIX_RESPONSE_TIMEOUT);
    // The expiry fires while the queue is full and is not lost: the client has to try again at a
    // later clock time.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Send of GLIX timer expiry failed"), 1u);
    owner.release();
    Drain();
    // Only the held extension and Drain's event so far. The clock has stood still since the failed
    // attempt, so the time-out must not appear before the next advance, which also makes index 2
    // the right place to look for it.
    ASSERT_EQ(owner.delivered().size(), 2u);
    timers.advance(1000 * 1000000LL);
    ASSERT_TRUE(owner.waitDelivered(3));
    EXPECT_EQ(owner.delivered()[2].event, APPGLIX_EVENT_TRANSACTION_TIMEOUT);
    EXPECT_EQ(owner.delivered()[2].transaction, publish);
    ASSERT_TRUE(Close(publish));
}

// Each hand-over is accepted and fails only on the client's thread. By then the caller has given
// the transaction away, so the client must release it and the test closes none of the three.
TEST_F(GlixClient, TransactionThatCannotBeSentIsClosedByTheClient) {
    ASSERT_TRUE(Receive(Document("<Request><RequestID>7</RequestID><Keypress><KeyCode>9</KeyCode></Keypress>"
                                 "</Request>")));
    ASSERT_TRUE(owner.waitDelivered(1));
    AppGlixTransaction *keypress = owner.delivered()[0].transaction;
    handBack(keypress);
    // Each row pairs a transaction with a send function that does not suit it: an indication sent
    // as a request, a request sent as an indication, and a received request answered before any
    // response was attached.
    struct Case {
        AppGlixTransaction *transaction;
        ZetBool (*handOver)(AppGlixTransaction *);
        const char *line;
    } cases[] = {
        {AppGlixRemoteControlTransactionCreate(client, "a", "b", 1, nullptr, nullptr), AppGlixClientSendRequest,
         "Failed setting request ID"},
        {AppGlixPublishCapabilitiesTransactionCreate(client, "c"), AppGlixClientSendIndication,
         "Failed setting indication ID"},
        {keypress, AppGlixClientSendResponse, "Response encoding failed"}, // no response was built
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NE(c.transaction, nullptr);
        ASSERT_TRUE(c.handOver(c.transaction));
        // Waiting for each failure before the next hand-over ties the log line to its own row.
        ASSERT_TRUE(waitLog(ZET_LOG_LEVEL_ERROR, c.line));
    }
    Drain();
    EXPECT_TRUE(owner.sent().empty());
    // Nothing of the three is left: only the client's own blocks remain once it is gone.
}

TEST_F(GlixClient, RequestWhoseTimerCannotStartTimesOutAtOnce) {
    AppGlixTransaction *publish = AppGlixPublishCapabilitiesTransactionCreate(client, "camera-1");
    // Set after the transaction is created and before it is handed over, so the failure strikes
    // when the client's thread tries to start the timer.
    timerAllocator.failAfter(0); // the timer's schedule block
    ASSERT_TRUE(AppGlixTransactionSendRequest(publish));
    // The clock is not advanced anywhere in this test, so the event can come only from the failed
    // start. Without it the owner would wait for an end that no timer could bring.
    ASSERT_TRUE(owner.waitDelivered(1));
    EXPECT_EQ(owner.delivered()[0].event, APPGLIX_EVENT_TRANSACTION_TIMEOUT);
    EXPECT_EQ(owner.delivered()[0].transaction, publish);
    // The text still went out, so the peer may well answer. That answer is refused like any
    // response that arrives after a time-out.
    EXPECT_EQ(owner.sent().size(), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Could not set timer for GLIX transaction"), 1u);
    ASSERT_TRUE(Receive(GlixResponseTo(1, "<EndpointCapabilities/>")));
    ASSERT_TRUE(waitLog(ZET_LOG_LEVEL_ERROR, "Could not find transaction for received response"));
    ASSERT_TRUE(Close(publish));
}

TEST_F(GlixClient, StopReleasesWhatIsStillQueued) {
    owner.holdNext();
    ASSERT_TRUE(Receive("<Root><Extension/></Root>"));
    ASSERT_TRUE(owner.waitHeld());
    AppGlixTransaction *held = owner.delivered()[0].transaction;
    handBack(held);
    // Three different items now wait behind the held delivery: a request to send, a close and a
    // received text. The stop has to release each without acting on it.
    ASSERT_TRUE(AppGlixTransactionSendRequest(AppGlixPublishCapabilitiesTransactionCreate(client, "c")));
    ASSERT_TRUE(AppGlixTransactionClose(held));
    ASSERT_TRUE(Receive("<Root><Extension/></Root>"));
    // The stop gets a thread of its own because it may have to wait for the held client thread,
    // which only the release() below sets free.
    std::thread stopper([&] { AppGlixClientStop(client); });
    // The queue must be stopped before the held thread runs on. Otherwise that thread could still
    // take the request and send it, and the empty sent list below would no longer be certain.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetQueueIsStopped(&client->queue) == ZET_TRUE; }));
    owner.release();
    stopper.join();
    EXPECT_EQ(owner.delivered().size(), 1u);
    EXPECT_TRUE(owner.sent().empty());
}

// Texts arrive on one thread, hand-overs come from two, time-outs from the loop's thread.
TEST(GlixClientThreads, TextsHandOversAndTimeOutsFromSeveralThreads) {
    AppGlixTestModule module;
    ZetTestAllocator allocator;
    ZetTestTimerManager timers(allocator);
    AppGlixTestOwner owner;
    AppGlixClient *client = AppGlixClientCreate("ConfInfoUpdate", AppGlixTestOwner::OnEvent, AppGlixTestOwner::OnSend,
                                                &owner, timers, allocator);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(AppGlixClientStart(client));
    // The totals follow from these two: 40 texts and 20 timed-out requests give 60 deliveries,
    // while 20 requests and 20 indications give 40 sent texts. Indications are not delivered back.
    constexpr int kTexts = 40;
    constexpr int kRequests = 20;
    const std::string extension = "<Root><Extension/></Root>";
    std::thread receiver([&] {
        // A full queue is expected under this load, so each text is offered again until it is
        // accepted.
        for (int i = 0; i < kTexts; ++i)
            while (!AppGlixClientReceiveData(client, extension.data(), extension.size())) {
            }
    });
    auto handOver = [&](bool requests) {
        for (int i = 0; i < kRequests; ++i) {
            AppGlixTransaction *t =
                requests ? AppGlixPublishCapabilitiesTransactionCreate(client, "c")
                         : AppGlixRemoteControlTransactionCreate(client, "a", "b", 2, nullptr, nullptr);
            // The same transaction is offered again after a refusal, as it then still belongs to
            // this thread. Once accepted it must not be touched here.
            while (!(requests ? AppGlixTransactionSendRequest(t) : AppGlixTransactionSendIndication(t))) {
            }
        }
    };
    std::thread requester(handOver, true);
    std::thread indicator(handOver, false);
    std::atomic<bool> loopRunning{true};
    std::thread loop([&] {
        while (loopRunning.load()) {
            // Quarter steps let a request live through several advances before it expires, so
            // expiries mix with the hand-overs. No response is ever supplied, so each request can
            // end only by its time-out.
            timers.advance(APPGLIX_RESPONSE_TIMEOUT / 4);
            std::this_thread::yield();
        }
    });
    // The owner hands back whatever it is given, once: a close the full queue
    // refuses has released the transaction already.
    size_t closed = 0;
    // Polled repeatedly, so closed keeps its value between calls and each delivered transaction is
    // closed just once. The comparison is for equality: a surplus event would keep it false and
    // fail the wait.
    auto closeDelivered = [&] {
        const auto delivered = owner.delivered();
        for (; closed < delivered.size(); ++closed)
            AppGlixClientTransactionClose(delivered[closed].transaction);
        return delivered.size() == size_t(kTexts + kRequests);
    };
    // An EXPECT and not an ASSERT, because leaving the test here would destroy threads that have
    // not been joined, and that terminates the program.
    EXPECT_TRUE(ZetTestWaitUntil(closeDelivered));
    receiver.join();
    requester.join();
    indicator.join();
    // The clock thread stops only after the deliveries are in, since the requests' time-outs
    // depend on it to move the time.
    loopRunning.store(false);
    loop.join();
    EXPECT_TRUE(owner.waitSent(2 * kRequests));
    size_t timeOuts = 0;
    for (const AppGlixTestOwner::Delivered &d : owner.delivered())
        timeOuts += d.event == APPGLIX_EVENT_TRANSACTION_TIMEOUT;
    // With 60 deliveries in total, exactly 20 time-outs leave 40 for the texts, so no request
    // timed out twice in place of another event.
    EXPECT_EQ(timeOuts, size_t(kRequests));
    // Destroyed only after the other threads are joined, so that none of them can still call into
    // the client.
    AppGlixClientDestroy(client);
}

} // namespace
