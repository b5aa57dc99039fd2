// Ranks the audio sources of a media session by smoothed linear energy and
// keeps the loudest few (rank 1 loudest .. maximum, -1 unranked); a challenger
// must reach 1.5 times the energy above it, and a source silent for over 2 s
// loses its energy when compared. Lock order: candidate, then ranker; the
// ranking fields of a candidate in a ranker change only under the ranker's lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetList.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"

typedef struct ZetEnergyRankerCandidate ZetEnergyRankerCandidate;
typedef ZetEnergyRankerCandidate *ZetEnergyRankerCandidatePtr;
ZET_DECLARE_LIST(ZetEnergyRankerCandidatePtr);

#define ZET_ENERGY_RANKER_UNRANKED (-1)

typedef struct ZetEnergyRanker {
    ZetMutex lock;
    ZetAllocator *allocator;
    ZetList_ZetEnergyRankerCandidatePtr ranked; // lowest rank at the head, rank 1 at the tail
    uint32_t maxRanks;
} ZetEnergyRanker;

struct ZetEnergyRankerCandidate {
    ZetAllocator *allocator;
    ZetEnergyRanker *ranker; // null when detached
    int32_t rank;            // 1..maximum, ZET_ENERGY_RANKER_UNRANKED
    uint8_t movedByRemoval;  // a removal above moved it up; cleared when reported
    uint64_t energy;
    int8_t lastLevel; // dBFS
    ZetTime updateTime;
    ZetListNode_ZetEnergyRankerCandidatePtr *listNode; // null when not listed
    ZetString name;
    ZetMutex lock;
};

// Empty, 3 ranks.
ZetEnergyRanker *ZetEnergyRankerConstruct(ZetEnergyRanker *ranker, ZetAllocator *allocator);
// The allocator and the maximum; no candidates.
ZetEnergyRanker *ZetEnergyRankerConstructCopy(ZetEnergyRanker *ranker, ZetEnergyRanker *src);
// Detaches the listed candidates; no candidate may be updated any more.
void ZetEnergyRankerDestruct(ZetEnergyRanker *ranker);
void ZetEnergyRankerSetMaxRanks(ZetEnergyRanker *ranker, uint32_t maxRanks);
uint32_t ZetEnergyRankerGetMaxRanks(ZetEnergyRanker *ranker);

// Unranked, energy 0, belonging to the ranker (may be null); null when the name cannot be built.
ZetEnergyRankerCandidate *ZetEnergyRankerCandidateConstruct(ZetEnergyRankerCandidate *candidate,
                                                            ZetEnergyRanker *ranker, ZetAllocator *allocator);
// The values, rank included, but no place in the list.
ZetEnergyRankerCandidate *ZetEnergyRankerCandidateConstructCopy(ZetEnergyRankerCandidate *candidate,
                                                                ZetEnergyRankerCandidate *src);
// Leaves its ranker first when listed.
void ZetEnergyRankerCandidateDestruct(ZetEnergyRankerCandidate *candidate);
ZetBool ZetEnergyRankerCandidateSetName(ZetEnergyRankerCandidate *candidate, const char *name);
// Leaves the current ranker when listed and joins the new one unranked.
void ZetEnergyRankerCandidateSetRanker(ZetEnergyRankerCandidate *candidate, ZetEnergyRanker *ranker);
void ZetEnergyRankerCandidateDetach(ZetEnergyRankerCandidate *candidate);
// Takes a level in dBFS (voice is not used) and re-ranks; *changed tells
// whether the rank changed or a removal above was reported. Always ZET_TRUE.
ZetBool ZetEnergyRankerCandidateUpdate(ZetEnergyRankerCandidate *candidate, int32_t level, ZetBool voice,
                                       ZetBool *changed);
int32_t ZetEnergyRankerCandidateGetRank(ZetEnergyRankerCandidate *candidate);
uint64_t ZetEnergyRankerCandidateGetEnergy(ZetEnergyRankerCandidate *candidate);

// The re-ranking step, with the candidate's lock held.
void ZetEnergyRankerUpdateCandidate(ZetEnergyRanker *ranker, ZetEnergyRankerCandidate *candidate, ZetBool *changed);
// Takes the candidate out of the list, with its lock held; the ones below move up.
void ZetEnergyRankerRemoveCandidate(ZetEnergyRanker *ranker, ZetEnergyRankerCandidate *candidate);
