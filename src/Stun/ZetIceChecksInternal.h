// What the check, incoming-request and nomination halves of a media stream
// call in each other. Everything here runs under the session's lock.
#pragma once

#include "Stun/ZetIceInternal.h"

// Log arguments of a pair: local and remote foundations, component, stream.
#define ZET_ICE_PAIR_LOG_ARGS(pair)                                                                                    \
    ZetIceFoundation(&(pair)->local->address), ZetIceFoundation(&(pair)->remote->address),                            \
        (unsigned long)(pair)->component, (void *)(pair)->stream

// ---- Checks (ZetIceChecks.cpp) ------------------------------------------------

uint32_t ZetIceMultimediaSessionGetMaxChecksPerComponent(const ZetIceMultimediaSession *session);
// G is this agent's candidate when the session is controlling; a missing priority counts as 0.
uint64_t ZetIcePairPriority(const ZetIceMultimediaSession *session, const ZetTransportAddress *local,
                            const ZetTransportAddress *remote);
// A copy of the address appended to the component's remote candidates; null when memory fails.
ZetIceRemoteCandidate *ZetIceComponentAppendRemoteCandidate(ZetIceMediaStream *stream, ZetIceComponent *component,
                                                            const ZetTransportAddress *address, ZetBool learned);
// Same transport type name and socket address.
ZetIceRemoteCandidate *ZetIceComponentFindRemoteCandidate(ZetIceComponent *component,
                                                          const ZetTransportAddress *address);
ZetIceCandidatePair *ZetIceComponentFindPair(ZetIceComponent *component, const ZetIceLocalCandidate *local,
                                             const ZetIceRemoteCandidate *remote);
// AddCheck; null (logged) when the pair cannot be made or the check list is full.
ZetIceCandidatePair *ZetIceMediaStreamAddCheck(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                               ZetIceRemoteCandidate *remote, ZetBool triggered);
// StartConnectivityCheck.
void ZetIceMediaStreamStartConnectivityCheck(ZetIceMediaStream *stream, ZetIceCandidatePair *pair);
// State failed, context closed, sent flag cleared; logs the check as `how` ("failed", "stopped").
void ZetIceCandidatePairFail(ZetIceCandidatePair *pair, const char *how);
// The destination of a check: the remote address, with the local scope for a link-local peer.
ZetBool ZetIceCandidatePairDestination(const ZetIceCandidatePair *pair, ZetTransportAddress *destination);
// Opens the pair's connection (context kind given) through its local candidate's endpoint; the status
// is the connection's state, 0 when it could not be opened.
ZetStunConnection *ZetIceCandidatePairOpenConnection(ZetIceCandidatePair *pair, uint32_t kind, int32_t *status);
// Applies the component's precedence (when set) to a connection.
void ZetIceComponentApplyPrecedence(ZetIceComponent *component, ZetStunConnection *connection);
ZetBool ZetIceSendBindingIndication(ZetStunConnection *connection, ZetStunEndpoint *endpoint,
                                    const ZetTransportAddress *address, ZetIceMediaStream *stream);
// "remote:local" username of the requests this stream sends.
ZetBool ZetIceMediaStreamMakeUsername(ZetIceMediaStream *stream, ZetString *username);
// The source of a message on a connection; false when it has no socket address.
ZetBool ZetIceConnectionRemoteAddress(ZetStunConnection *connection, ZetTransportAddress *address);

// ---- Incoming requests (ZetIceIncoming.cpp) -------------------------------------

// The triggered check of a request that passed all tests.
void ZetIceMediaStreamDoRequestActions(ZetIceMediaStream *stream, ZetIceLocalCandidate *local,
                                       const ZetTransportAddress *source, uint32_t priority, ZetBool useCandidate);
// Finds the remote candidate of a source or learns a peer-reflexive one; null (logged) on failure.
ZetIceRemoteCandidate *ZetIceMediaStreamFindOrLearnRemoteCandidate(ZetIceMediaStream *stream,
                                                                   ZetIceComponent *component,
                                                                   const ZetTransportAddress *source);
// An incoming connection taken by the pair of its source (found or added as triggered), with the pair's
// framer, as a check connection or a default connection (kind); null (logged) to refuse it.
ZetIceCandidatePair *ZetIceMediaStreamPairForConnection(ZetIceMediaStream *stream, ZetIceLocalCandidate *candidate,
                                                       ZetStunConnection *connection, uint32_t kind);

// ---- Nomination, selection, completion (ZetIceNomination.cpp) -------------------

void ZetIceMediaStreamOfferForNomination(ZetIceMediaStream *stream, ZetIceComponent *component,
                                         ZetBool onlySucceeded);
void ZetIceMediaStreamSelectNominatedPair(ZetIceMediaStream *stream, ZetIceCandidatePair *pair);
// Stops and fails every frozen, waiting, waiting-for-peer and in-progress pair of the component.
void ZetIceComponentStopChecks(ZetIceMediaStream *stream, ZetIceComponent *component);
// The mode without ICE: a pair of the default candidates whose connection is up.
void ZetIceMediaStreamCompleteDefaultPair(ZetIceMediaStream *stream, ZetIceCandidatePair *pair);
void ZetIceMediaStreamDefaultConnectComplete(ZetIceMediaStream *stream, ZetIceCandidatePair *pair, ZetBool success);
ZetIceConnectionContext *ZetIceMediaStreamDefaultNewConnection(ZetIceMediaStream *stream,
                                                               ZetIceLocalCandidate *candidate,
                                                               ZetStunConnection *connection);
