// The energy ranker. A candidate's own lock guards its ranker pointer and its
// name; while it belongs to a ranker, its ranking fields (rank, removal mark,
// energy, level, update time, list node) change only under the ranker's lock
// too, since other candidates' walks move them.
#include "Rtp/ZetEnergyRanker.h"

#include <algorithm>
#include <optional>

#include "Os/ZetDecibel.h"
#include "Os/ZetLog.h"
#include "Os/ZetTime.h"
#include "Rtp/ZetMediaPayload.h"


namespace {

using Candidate = ZetEnergyRankerCandidate;
using Node = ZetListNode_ZetEnergyRankerCandidatePtr;

// Below this a candidate is not re-ranked at all: an unlisted one stays out, and a listed one
// keeps its place until others pass it or it is removed.
constexpr uint64_t kLeastRankedEnergy = 20;
constexpr ZetTime kSilenceTimeout = 2000000000;
constexpr int8_t kQuietest = (int8_t)160; // -96 dBFS

const char *NameOf(const Candidate *c) {
    return ZetStringCStr(&c->name);
}

// The ranker's lock when the candidate belongs to one.
void HoldRanker(std::optional<ZetMutexGuard> &hold, ZetEnergyRanker *ranker) {
    // With a null ranker the optional stays empty and the candidate's own lock is enough.
    // Otherwise the ranker's lock is held until the caller's optional goes out of scope.
    if (ranker != nullptr)
        hold.emplace(&ranker->lock);
}

// With the candidate's lock held.
void LeaveRanker(Candidate *c) {
    if (c->ranker == nullptr)
        return;
    // The list node is tested under the ranker's lock because another candidate's walk may just
    // have dropped this one. ZetEnergyRankerRemoveCandidate takes the same lock again, so this
    // relies on a ZetMutex that its holder can lock twice.
    ZetMutexGuard guard(&c->ranker->lock);
    if (c->listNode != nullptr)
        ZetEnergyRankerRemoveCandidate(c->ranker, c);
}

// Smooths with weights 0.9 and 0.1: an energy of 1000 and a table power of 5000 give 900 + 500 =
// 1400. Dividing before multiplying keeps large energies from overflowing, at the cost of small
// remainders. The caller holds the candidate's lock and, if there is a ranker, the ranker's too.
void UpdateEnergy(Candidate *c, int32_t level) {
    c->lastLevel = (int8_t)std::clamp<int32_t>(level, INT8_MIN, INT8_MAX);
    // The table's index is the level above -96 dBFS.
    const int32_t index = std::clamp<int32_t>(level + 96, 0, (int32_t)ZET_DECIBEL_POWER_STEPS - 1);
    c->energy = 9 * (c->energy / 10) + gZetDecibelPowers[index] / 10;
    c->updateTime = ZetTimeGetCurrentMonotonicTime();
}

} // namespace

ZetEnergyRanker *ZetEnergyRankerConstruct(ZetEnergyRanker *ranker, ZetAllocator *allocator) {
    ZetMutexConstruct(&ranker->lock);
    ranker->allocator = allocator;
    ZetList_ZetEnergyRankerCandidatePtrConstructDefault(&ranker->ranked, allocator);
    ranker->maxRanks = 3;
    return ranker;
}

ZetEnergyRanker *ZetEnergyRankerConstructCopy(ZetEnergyRanker *ranker, ZetEnergyRanker *src) {
    ZetEnergyRankerConstruct(ranker, src->allocator);
    ranker->maxRanks = ZetEnergyRankerGetMaxRanks(src);
    return ranker;
}

// Only listed candidates can be found from here. An unlisted one keeps its ranker pointer, so it
// has to be detached or given another ranker before this call.
void ZetEnergyRankerDestruct(ZetEnergyRanker *ranker) {
    // Candidate locks come before the ranker's, so each listed candidate is
    // picked under the ranker's lock and then detached with both taken in order.
    for (;;) {
        Candidate *c;
        {
            ZetMutexGuard guard(&ranker->lock);
            if (ZetList_ZetEnergyRankerCandidatePtrEmpty(&ranker->ranked))
                break;
            c = ZetList_ZetEnergyRankerCandidatePtrBegin(&ranker->ranked)->value;
        }
        ZetMutexGuard candidateGuard(&c->lock);
        ZetMutexGuard guard(&ranker->lock);
        // Between the two lock scopes the candidate may have left for another ranker. It is then
        // no longer in this list, and the loop picks the next head.
        if (c->ranker != ranker)
            continue;
        if (c->listNode != nullptr)
            ZetList_ZetEnergyRankerCandidatePtrErase(&ranker->ranked, c->listNode);
        c->listNode = nullptr;
        c->ranker = nullptr;
        c->rank = ZET_ENERGY_RANKER_UNRANKED;
    }
    ZetList_ZetEnergyRankerCandidatePtrDestruct(&ranker->ranked);
    ZetMutexDestruct(&ranker->lock);
}

// Nobody is dropped here. After a change from 3 to 1, ranks 2 and 3 stay listed until a later walk
// passes them and finds their next rank above the maximum.
void ZetEnergyRankerSetMaxRanks(ZetEnergyRanker *ranker, uint32_t maxRanks) {
    ZetMutexGuard guard(&ranker->lock);
    ranker->maxRanks = maxRanks;
}

uint32_t ZetEnergyRankerGetMaxRanks(ZetEnergyRanker *ranker) {
    ZetMutexGuard guard(&ranker->lock);
    return ranker->maxRanks;
}

// The name comes first because it is the one step that can fail, so a failure leaves nothing to
// undo. The candidate is not listed yet; that happens in an update, once its energy is high
// enough.
ZetEnergyRankerCandidate *ZetEnergyRankerCandidateConstruct(ZetEnergyRankerCandidate *candidate,
                                                            ZetEnergyRanker *ranker, ZetAllocator *allocator) {
    if (ZetStringConstructDefault(&candidate->name, allocator) == nullptr)
        return nullptr;
    candidate->allocator = allocator;
    candidate->ranker = ranker;
    candidate->rank = ZET_ENERGY_RANKER_UNRANKED;
    candidate->movedByRemoval = 0;
    candidate->energy = 0;
    candidate->lastLevel = kQuietest;
    candidate->updateTime = ZetTimeGetCurrentMonotonicTime();
    candidate->listNode = nullptr;
    ZetMutexConstruct(&candidate->lock);
    return candidate;
}

ZetEnergyRankerCandidate *ZetEnergyRankerCandidateConstructCopy(ZetEnergyRankerCandidate *candidate,
                                                                ZetEnergyRankerCandidate *src) {
    ZetMutexGuard guard(&src->lock);
    std::optional<ZetMutexGuard> hold;
    HoldRanker(hold, src->ranker);
    if (ZetStringConstructCopy(&candidate->name, &src->name) == nullptr)
        return nullptr;
    candidate->allocator = src->allocator;
    candidate->ranker = src->ranker;
    candidate->rank = src->rank;
    candidate->movedByRemoval = src->movedByRemoval;
    candidate->energy = src->energy;
    candidate->lastLevel = src->lastLevel;
    candidate->updateTime = src->updateTime;
    // The node in the list points at the source. Sharing it would let the copy erase the source's
    // place.
    candidate->listNode = nullptr;
    ZetMutexConstruct(&candidate->lock);
    return candidate;
}

// The candidate leaves the ranker while its name still exists, since removal and other candidates'
// walks log it. The inner scope ends before the mutex is destroyed, so the guard never unlocks a
// dead mutex.
void ZetEnergyRankerCandidateDestruct(ZetEnergyRankerCandidate *candidate) {
    {
        ZetMutexGuard guard(&candidate->lock);
        LeaveRanker(candidate);
        ZetStringDestruct(&candidate->name);
    }
    ZetMutexDestruct(&candidate->lock);
}

ZetBool ZetEnergyRankerCandidateSetName(ZetEnergyRankerCandidate *candidate, const char *name) {
    ZetMutexGuard guard(&candidate->lock);
    std::optional<ZetMutexGuard> hold; // walks of other candidates log the name
    HoldRanker(hold, candidate->ranker);
    return ZetStringAssignCStr(&candidate->name, name) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Energy, level and update time carry over, so the candidate can be ranked in the new ranker at
// its next update. Passing the current ranker again also costs it its place and rank.
void ZetEnergyRankerCandidateSetRanker(ZetEnergyRankerCandidate *candidate, ZetEnergyRanker *ranker) {
    ZetMutexGuard guard(&candidate->lock);
    LeaveRanker(candidate);
    candidate->ranker = ranker;
    candidate->listNode = nullptr;
    candidate->rank = ZET_ENERGY_RANKER_UNRANKED;
}

void ZetEnergyRankerCandidateDetach(ZetEnergyRankerCandidate *candidate) {
    ZetMutexGuard guard(&candidate->lock);
    // A listed candidate leaves the list first: a node left behind would point
    // at a candidate its ranker no longer knows.
    LeaveRanker(candidate);
    candidate->ranker = nullptr;
    candidate->listNode = nullptr;
    candidate->rank = ZET_ENERGY_RANKER_UNRANKED;
}

// Works in two steps under one hold of the candidate's lock: first the energy is smoothed, then
// ZetEnergyRankerUpdateCandidate re-ranks with it, taking the ranker's lock itself. Without a
// ranker only the energy moves.
ZetBool ZetEnergyRankerCandidateUpdate(ZetEnergyRankerCandidate *candidate, int32_t level, ZetBool voice,
                                       ZetBool *changed) {
    (void)voice;
    *changed = ZET_FALSE;
    ZetMutexGuard guard(&candidate->lock);
    ZetEnergyRanker *ranker = candidate->ranker;
    {
        std::optional<ZetMutexGuard> hold;
        // Walks of other candidates read this energy and update time, and may set the energy to 0.
        HoldRanker(hold, ranker);
        UpdateEnergy(candidate, level);
        ZET_LOG_DEBUG(gZetEnergyRankerLogCategory,
                      "Updating energy for candidate %s in ranker %p rank %d with energy %llu(liear average) "
                      "%d(dBFS) ",
                      NameOf(candidate), (void *)ranker, candidate->rank, (unsigned long long)candidate->energy,
                      (int)level);
    }
    if (ranker != nullptr)
        ZetEnergyRankerUpdateCandidate(ranker, candidate, changed);
    return ZET_TRUE;
}

int32_t ZetEnergyRankerCandidateGetRank(ZetEnergyRankerCandidate *candidate) {
    ZetMutexGuard guard(&candidate->lock);
    std::optional<ZetMutexGuard> hold;
    HoldRanker(hold, candidate->ranker);
    return candidate->rank;
}

uint64_t ZetEnergyRankerCandidateGetEnergy(ZetEnergyRankerCandidate *candidate) {
    ZetMutexGuard guard(&candidate->lock);
    std::optional<ZetMutexGuard> hold;
    HoldRanker(hold, candidate->ranker);
    return candidate->energy;
}

// Walks from the candidate towards the tail, moving each one it passes down a rank, then inserts
// it below the first that stays ahead. With a maximum of 3 and A, B, C at ranks 1 to 3, an
// unlisted X that beats C and B but not A drops C, moves B to 3 and takes rank 2.
void ZetEnergyRankerUpdateCandidate(ZetEnergyRanker *ranker, ZetEnergyRankerCandidate *candidate, ZetBool *changed) {
    Candidate *x = candidate;
    ZetList_ZetEnergyRankerCandidatePtr *list = &ranker->ranked;
    int32_t oldRank, newRank;
    uint64_t energy;
    int8_t level;
    bool removalReported = false;
    {
        // The rank is read and written under the ranker's lock: other
        // candidates' walks and removals move it.
        ZetMutexGuard guard(&ranker->lock);
        oldRank = x->rank;
        if (x->energy < kLeastRankedEnergy || x->rank == 1)
            return;
        // The 1.5 margin keeps two similar sources from swapping at every update: with energy 300
        // the bar is 200, so a neighbour at 200 is passed and one at 201 stays ahead.
        const uint64_t bar = 2 * (x->energy / 3);
        Node *end = ZetList_ZetEnergyRankerCandidatePtrEnd(list);
        // An unlisted candidate starts at the head, against the lowest rank. A listed one starts
        // just above itself, so those below it are not looked at.
        Node *node = x->listNode != nullptr ? x->listNode->next : ZetList_ZetEnergyRankerCandidatePtrBegin(list);
        Candidate *stoppedAt = nullptr;
        while (node != end) {
            Candidate *y = node->value;
            if (x->updateTime - y->updateTime > kSilenceTimeout) {
                ZET_LOG_INFO(gZetEnergyRankerLogCategory,
                             "Degrading Energy due to timeout for candidate %s in ranker %p with energy %d and rank %d",
                             NameOf(y), (void *)ranker, (int)y->lastLevel, y->rank);
                // Zero is never above the bar, which is at least 12 here, so a silent source is
                // passed at once however loud it was.
                y->energy = 0;
            }
            if (y->energy > bar) {
                stoppedAt = y;
                break;
            }
            // Taken out only when it really passes someone. A listed candidate that passes nobody
            // keeps its node, and the insertion below is skipped.
            if (x->listNode != nullptr) {
                ZetList_ZetEnergyRankerCandidatePtrErase(list, x->listNode);
                x->listNode = nullptr;
            }
            // Read before the node may be erased.
            Node *next = node->next;
            if ((uint32_t)(y->rank + 1) > ranker->maxRanks) {
                ZetList_ZetEnergyRankerCandidatePtrErase(list, node);
                y->listNode = nullptr;
                y->rank = ZET_ENERGY_RANKER_UNRANKED;
            } else {
                y->rank += 1;
            }
            node = next;
        }
        if (x->listNode == nullptr) {
            Node *place = nullptr;
            int32_t rank = 1;
            // Everyone was passed or the list was empty, so the tail and rank 1 are free.
            // Otherwise the place below the one that stayed ahead must lie within the maximum; if
            // that one already has the last rank, the candidate stays unlisted.
            if (stoppedAt == nullptr) {
                place = end;
            } else if ((uint32_t)(stoppedAt->rank + 1) <= ranker->maxRanks) {
                place = stoppedAt->listNode; // just below the one that stayed ahead
                rank = stoppedAt->rank + 1;
            }
            if (place != nullptr) {
                x->listNode = ZetList_ZetEnergyRankerCandidatePtrInsertNode(list, place, &x);
                if (x->listNode != nullptr)
                    x->rank = rank;
                else
                    ZET_LOG_ERROR(gZetEnergyRankerLogCategory, "Unable to rank candidate %s in ranker %p",
                                  NameOf(x), (void *)ranker);
            }
        }
        newRank = x->rank;
        // The removal changed the rank outside any update, so old and new rank are equal here. The
        // flag lets the first update that finds them equal still report the move, once.
        if (newRank == oldRank && x->movedByRemoval) {
            x->movedByRemoval = 0;
            removalReported = true;
        }
        // Copied so that the log lines after the unlock show the values this decision was based
        // on.
        energy = x->energy;
        level = x->lastLevel;
    }
    if (newRank != oldRank) {
        *changed = ZET_TRUE;
        ZET_LOG_INFO(gZetEnergyRankerLogCategory,
                     "Updating candidate %s in ranker %p from rank %d to %d with energy %llu(liear average) "
                     "%d(dBFS) ",
                     NameOf(x), (void *)ranker, oldRank, newRank, (unsigned long long)energy, (int)level);
    } else if (removalReported) {
        *changed = ZET_TRUE;
        ZET_LOG_INFO(gZetEnergyRankerLogCategory,
                     "Updating candidate %s in ranker %p and rank %d due to removal of a higher ranked candidate ",
                     NameOf(x), (void *)ranker, newRank);
    }
}

// With A, B, C at ranks 1 to 3, removing A moves B to 1 and C to 2 and marks both for a later
// report. The removed candidate's own rank is left for the caller to clear.
void ZetEnergyRankerRemoveCandidate(ZetEnergyRanker *ranker, ZetEnergyRankerCandidate *candidate) {
    ZetMutexGuard guard(&ranker->lock);
    ZET_LOG_DEBUG(gZetEnergyRankerLogCategory, "Removing candidate %s in ranker %p with energy %d and rank %d",
                  NameOf(candidate), (void *)ranker, (int)candidate->lastLevel, candidate->rank);
    if (candidate->listNode == nullptr)
        return;
    // Everything between the head and the removed node was ranked below it.
    for (Node *node = ZetList_ZetEnergyRankerCandidatePtrBegin(&ranker->ranked); node != candidate->listNode;
         node = node->next) {
        node->value->rank -= 1;
        node->value->movedByRemoval = 1;
    }
    ZetList_ZetEnergyRankerCandidatePtrErase(&ranker->ranked, candidate->listNode);
    candidate->listNode = nullptr;
}
