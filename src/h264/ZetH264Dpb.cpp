// The decoded picture buffer and its reference marking. Lists are arrays of
// 17 pointers with a count; every insertion checks the room first, so a
// stream that asks for more references than the buffer holds fails with 15
// instead of writing past a list.
#include "h264/ZetH264Dpb.h"

#include <cstring>
#include <initializer_list>

#include "video/ZetVideoPlane.h"

namespace {

constexpr uint32_t kListSize = ZET_H264_REF_LIST_SIZE;

// A view of one list inside the DPB. It holds pointers to the array and its count, so its const
// methods still change the DPB and every copy of the view sees the same state.
struct List {
    ZetH264Picture **entries;
    uint32_t *count;

    bool Append(ZetH264Picture *picture) const {
        if (*count >= kListSize)
            return false;
        entries[(*count)++] = picture;
        return true;
    }
    void RemoveAt(uint32_t index) const {
        // Keeps the order of the remaining entries, which the short-term list needs because its
        // index 0 is the oldest. With 4 entries and index 1, two pointers move down, slot 3
        // becomes null and the count is 3. The index must be below the count, or the unsigned
        // length wraps.
        memmove(entries + index, entries + index + 1, (*count - index - 1) * sizeof(entries[0]));
        entries[--*count] = nullptr;
    }
};

List ShortTerm(ZetH264Dpb *dpb) { return {dpb->shortTerm, &dpb->shortTermCount}; }
List LongTerm(ZetH264Dpb *dpb) { return {dpb->longTerm, &dpb->longTermCount}; }

// Marking never frees the kept reference; only releasing it does.
void Release(ZetH264Dpb *dpb, ZetH264Picture *picture) {
    // The kept picture stays marked even after it has left its list, so that it is not handed out
    // as a free picture while still needed. ZetH264DpbReleaseKeptReference, ZetH264DpbUnmarkAll
    // and ZetH264DpbFlush end that protection.
    if (picture != dpb->keptReference)
        ZetH264PictureUnmark(picture);
}

// One picture can carry both flags, once as decoded picture and once as base representation.
// Returning a reference lets the same helper test and change the selected flag.
uint8_t &Flag(ZetH264Picture *picture, bool base) {
    return base ? picture->baseUsedForReference : picture->usedForReference;
}

// An entry that loses the flag of one kind: unmarked when the other is clear too.
void DropFlag(ZetH264Dpb *dpb, ZetH264Picture *picture, bool base) {
    Flag(picture, base) = 0;
    if (Flag(picture, !base) == 0)
        Release(dpb, picture);
}

uint32_t PicNumX(const ZetH264Dpb *dpb, uint32_t currFrameNum, uint32_t differenceMinus1) {
    // Computed in 64 bits so the result can go below zero before it wraps. With currFrameNum 2,
    // differenceMinus1 4 and maxFrameNum 16, 2 - 5 gives -3, which becomes 13. It wraps once, so
    // the difference may not exceed currFrameNum + maxFrameNum.
    int64_t picNum = (int64_t)currFrameNum - ((int64_t)differenceMinus1 + 1);
    if (picNum < 0)
        picNum += dpb->maxFrameNum;
    return (uint32_t)picNum;
}

// The long-term entry of `index` that carries the flag of the selected kind
// gives its place to `picture`, or `picture` is appended.
bool PutLongTerm(ZetH264Dpb *dpb, ZetH264Picture *picture, uint32_t index, bool base) {
    picture->inUse = 1;
    picture->longTerm = 1;
    picture->longTermFrameIdx = index;
    for (uint32_t k = 0; k < dpb->longTermCount; ++k) {
        ZetH264Picture *entry = dpb->longTerm[k];
        // Decoded and base entries are matched separately, so one index can be held by two
        // entries, one of each kind. The picture itself is skipped, since dropping its own flag
        // could release the picture being stored.
        if (entry->longTermFrameIdx == index && Flag(entry, base) != 0 && entry != picture) {
            DropFlag(dpb, entry, base);
            dpb->longTerm[k] = picture;
            Flag(picture, base) = 1;
            return true;
        }
    }
    Flag(picture, base) = 1;
    // Reached when no entry gave up its place, so the list grows by one; false means it was
    // already full.
    return LongTerm(dpb).Append(picture);
}

// Appending at the end keeps the short-term list in storing order. ZetH264DpbSlidingWindow relies
// on this to evict the oldest from index 0, and ZetH264DpbInitReferenceList to walk from the
// newest backwards.
bool StoreShortTerm(ZetH264Dpb *dpb, ZetH264Picture *picture, bool base) {
    picture->inUse = 1;
    picture->longTerm = 0;
    Flag(picture, base) = 1;
    return ShortTerm(dpb).Append(picture);
}

bool Qualifies(const ZetH264Picture *picture, bool useBase) {
    if (!useBase)
        return picture->usedForReference != 0;
    // For base prediction a decoded picture also counts, but only when no base representation is
    // attached to it. Once base is set, the base flag alone decides.
    return picture->baseUsedForReference != 0 || (picture->usedForReference != 0 && picture->base == nullptr);
}

// Gives fixed roles to pictures the DPB already owns; the role pointers carry no ownership. A
// keyIndex of 1 means keyPictures[1] is the current reference and keyPictures[0] is the next to be
// written, because ZetH264DpbGetFreePicture takes the entry at keyIndex ^ 1.
void SetUpTemporalRoles(ZetH264Dpb *dpb) {
    ZetH264Picture **p = dpb->pictures;
    const uint32_t last = dpb->pictureCount - 1;
    switch (dpb->temporalMode) {
    case ZET_H264_TEMPORAL_TWO_LEVELS:
        dpb->keyPictures[0] = p[0];
        dpb->keyPictures[1] = p[1];
        dpb->levelOnePicture = p[last];
        p[last]->temporalType = 1;
        dpb->keyIndex = 1;
        break;
    case ZET_H264_TEMPORAL_THREE_LEVELS:
        dpb->keyPictures[0] = p[0];
        dpb->keyPictures[1] = p[1];
        dpb->levelOnePicture = p[2];
        p[2]->temporalType = 1;
        dpb->levelTwoPicture = p[last];
        p[last]->temporalType = 2;
        dpb->keyIndex = 1;
        break;
    case ZET_H264_TEMPORAL_FOUR_LEVELS:
        // The picture count is maxReferences + 3, so index 5 exists only from three references
        // upwards.
        if (last < 5)
            break; // too few pictures for the roles
        dpb->keyPictures[0] = p[0];
        p[0]->temporalType = 4;
        dpb->keyPictures[1] = p[1];
        p[1]->temporalType = 8;
        for (int k = 0; k < 3; ++k)
            dpb->rotation[k] = p[2 + k];
        dpb->levelOnePicture = p[5];
        p[5]->temporalType = 1;
        dpb->levelTwoPicture = p[last];
        p[last]->temporalType = 2;
        dpb->keyIndex = 1;
        // Makes rotation[2] the newest long-term picture, so the next one written is rotation[(2 +
        // 1) % 3], which is rotation[0].
        dpb->rotationIndex = 2;
        dpb->maxLongTermFrameIdx = 1;
        break;
    default:
        break;
    }
}

// Returns either a fully constructed picture or null. When construction fails the struct goes back
// to the allocator here, so callers have nothing to clean up. DeletePicture undoes this and must
// get the same allocator.
ZetH264Picture *H264DpbNewPicture(ZetAllocator *allocator, uint32_t width, uint32_t height, bool halfPlanes) {
    auto *picture = (ZetH264Picture *)ZetAllocatorAllocate(allocator, sizeof(ZetH264Picture));
    if (picture == nullptr)
        return nullptr;
    if (ZetH264PictureConstruct(picture, width, height, halfPlanes, ZET_TRUE, allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, picture, sizeof(ZetH264Picture));
        return nullptr;
    }
    return picture;
}

void DeletePicture(ZetAllocator *allocator, ZetH264Picture *picture) {
    ZetH264PictureDestruct(picture);
    ZetAllocatorDeallocate(allocator, picture, sizeof(ZetH264Picture));
}

} // namespace

uint32_t ZetH264GetNumTemporalLevels(uint32_t mode) {
    static constexpr uint32_t kLevels[] = {1, 1, 2, 3, 4};
    // Modes 0 and 1 have a single level and modes 2 to 4 have as many levels as their number. A
    // mode outside the table counts as two levels.
    return mode < 5 ? kLevels[mode] : 2;
}

ZetH264Dpb *ZetH264DpbConstruct(ZetH264Dpb *dpb, uint32_t maxReferences, uint32_t width, uint32_t height,
                                ZetBool withHalfSamplePlanes, ZetAllocator *allocator) {
    if (maxReferences > ZET_H264_DPB_MAX_REFERENCES)
        return nullptr;
    // The caller sets temporalMode and maxFrameNum in the struct before calling. They are saved
    // here because the memset below would wipe them.
    const uint32_t mode = dpb->temporalMode, maxFrameNum = dpb->maxFrameNum;
    memset(dpb, 0, sizeof(*dpb));
    dpb->temporalMode = mode;
    dpb->maxFrameNum = maxFrameNum;
    dpb->allocator = allocator;
    dpb->maxReferences = maxReferences;
    // Three pictures more than the reference limit, the last being the scratch picture. With
    // maxReferences 4 there are 7 pictures, and index 6 is scratch and gets no half-sample planes.
    const uint32_t count = maxReferences + 3;
    dpb->pictures = (ZetH264Picture **)ZetAllocatorAllocate(allocator, count * sizeof(ZetH264Picture *));
    if (dpb->pictures == nullptr)
        return nullptr;
    for (uint32_t k = 0; k < count; ++k) {
        dpb->pictures[k] = H264DpbNewPicture(allocator, width, height, withHalfSamplePlanes && k + 1 < count);
        if (dpb->pictures[k] == nullptr) {
            // Counts down from the failed slot, so only finished pictures are deleted: a failure
            // at k = 3 deletes 2, 1 and 0. Setting pictures to null afterwards lets
            // ZetH264DpbDestruct return at once.
            while (k-- > 0)
                DeletePicture(allocator, dpb->pictures[k]);
            ZetAllocatorDeallocate(allocator, dpb->pictures, count * sizeof(ZetH264Picture *));
            dpb->pictures = nullptr;
            return nullptr;
        }
    }
    dpb->pictureCount = count;
    dpb->scratch = dpb->pictures[count - 1];
    // Acts as if the frame before number 0 had just been stored. With maxFrameNum 16, a first
    // picture with frameNum 0 gives a gap of (0 + 16 - 15 - 1) % 16 = 0, so no fill-in pictures
    // are made.
    dpb->prevRefFrameNum = maxFrameNum - 1;
    SetUpTemporalRoles(dpb);
    return dpb;
}

void ZetH264DpbDestruct(ZetH264Dpb *dpb) {
    if (dpb->pictures == nullptr)
        return;
    // Also deletes pictures added later, since pictureCount follows the array. Lists, roles and
    // scratch keep their old pointers and must not be used after this.
    for (uint32_t k = 0; k < dpb->pictureCount; ++k)
        DeletePicture(dpb->allocator, dpb->pictures[k]);
    ZetAllocatorDeallocate(dpb->allocator, dpb->pictures, dpb->pictureCount * sizeof(ZetH264Picture *));
    dpb->pictures = nullptr;
    dpb->pictureCount = 0;
}

int32_t ZetH264DpbAddPicture(ZetH264Dpb *dpb) {
    // At the limit this reports success without adding anything, so the status does not promise a
    // free picture. ZetH264DpbGetDecodingPicture searches again instead of reading it.
    if (dpb->pictureCount >= ZET_H264_DPB_MAX_PICTURES)
        return ZET_H264_DPB_OK;
    const ZetH264Picture *first = dpb->pictures[0];
    ZetH264Picture *picture =
        H264DpbNewPicture(dpb->allocator, first->width, first->height, first->halfBuffers[0] != nullptr);
    auto **array = (ZetH264Picture **)ZetAllocatorAllocate(dpb->allocator,
                                                           (dpb->pictureCount + 1) * sizeof(ZetH264Picture *));
    // Both allocations are made before the DPB changes, so a failure of either frees the other and
    // leaves the old array in place.
    if (picture == nullptr || array == nullptr) {
        if (picture != nullptr)
            DeletePicture(dpb->allocator, picture);
        if (array != nullptr)
            ZetAllocatorDeallocate(dpb->allocator, array, (dpb->pictureCount + 1) * sizeof(ZetH264Picture *));
        return ZET_H264_DPB_NO_MEMORY;
    }
    // The same visible windows as the first picture (its crop).
    const ZetVideoPlane *from[3] = {&first->image.y, &first->image.u, &first->image.v};
    ZetVideoPlane *to[3] = {&picture->image.y, &picture->image.u, &picture->image.v};
    const uint8_t *origins[3] = {first->luma, first->cb, first->cr};
    for (int k = 0; k < 3; ++k) {
        const int32_t pitch = (int32_t)ZetVideoPlaneGetPitch(from[k]);
        // Splits the distance from the plane's first sample to its visible origin into a column
        // and a row. With pitch 100 and offset 1620 the crop starts at column 20, row 16.
        const ptrdiff_t offset = from[k]->origin - origins[k];
        ZetVideoPlaneCrop(to[k], ZetVideoPlaneGetWidth(from[k]), ZetVideoPlaneGetHeight(from[k]),
                          (int32_t)(offset % pitch), (int32_t)(offset / pitch));
    }
    memcpy(array, dpb->pictures, dpb->pictureCount * sizeof(ZetH264Picture *));
    // The new picture goes at the end, so existing indices stay valid. The scratch and role
    // pointers still name the same pictures, but scratch is then no longer the last entry.
    array[dpb->pictureCount] = picture;
    ZetAllocatorDeallocate(dpb->allocator, dpb->pictures, dpb->pictureCount * sizeof(ZetH264Picture *));
    dpb->pictures = array;
    dpb->pictureCount++;
    return ZET_H264_DPB_OK;
}

ZetH264Picture *ZetH264DpbGetDecodingPicture(ZetH264Dpb *dpb, uint32_t frameNum, ZetBool isReference, ZetBool ownBase,
                                             uint8_t outputFlag) {
    const auto find = [dpb](bool writable) -> int32_t {
        for (uint32_t k = 0; k < dpb->pictureCount; ++k) {
            if (dpb->pictures[k]->inUse == 0 && (!writable || ZetH264PictureIsWritable(dpb->pictures[k])))
                return (int32_t)k;
        }
        return -1;
    };
    // Three attempts in falling order of preference: an unused writable picture, the same after
    // growing the DPB, then an unused picture whether writable or not. Null means every picture is
    // in use.
    int32_t index = find(true);
    if (index < 0) {
        ZetH264DpbAddPicture(dpb);
        index = find(true);
    }
    if (index < 0)
        index = find(false);
    if (index < 0)
        return nullptr;
    dpb->lastDecodingChoice = index;
    // inUse is not set here; StoreShortTerm and PutLongTerm set it when the picture is marked.
    // Until then it still looks free, which is why ZetH264DpbFillFrameNumGap must exclude the
    // current picture.
    ZetH264Picture *picture = dpb->pictures[index];
    picture->reference = isReference ? 1 : 0;
    picture->frameNum = frameNum;
    picture->temporalType = 0;
    ZetH264PictureUnmark(picture);
    // A picture that is its own base points to itself. A null base lets Qualifies accept the
    // decoded flag alone when a list is built for base prediction.
    picture->base = ownBase ? picture : nullptr;
    picture->outputFlag = outputFlag;
    return picture;
}

uint32_t ZetH264DpbGetTemporalPhase(const ZetH264Dpb *dpb, uint32_t kind) {
    if (dpb->temporalMode < ZET_H264_TEMPORAL_TWO_LEVELS || kind == 1 || kind == 3)
        return 0;
    // Two levels repeat every 2 pictures, the deeper patterns every 4. A stored phase of 6
    // therefore reads as 0 with two levels and as 2 with more.
    return dpb->phase & (dpb->temporalMode == ZET_H264_TEMPORAL_TWO_LEVELS ? 1u : 3u);
}

// Pictures added later take their window from pictures[0], so they follow the crop set here.
void ZetH264DpbSetCrop(ZetH264Dpb *dpb, uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
    for (uint32_t k = 0; k < dpb->pictureCount; ++k)
        ZetH264PictureSetCrop(dpb->pictures[k], top, bottom, left, right);
}

// Short-term references come first, newest to oldest, then long-term ones by rising index.
// Short-term frames stored as 3, 4, 5 plus one long-term entry of index 0 give 5, 4, 3 and then
// the long-term picture. Unused slots become null.
void ZetH264DpbInitReferenceList(ZetH264Dpb *dpb, ZetBool useBase) {
    uint32_t size = 0;
    for (uint32_t k = dpb->shortTermCount; k-- > 0 && size < kListSize;) {
        if (Qualifies(dpb->shortTerm[k], useBase))
            dpb->list0[size++] = dpb->shortTerm[k];
    }
    // The signed 64-bit index makes a maximum of -1 skip the loop. Long-term entries above the
    // maximum are left out of the list even while they are still stored.
    for (int64_t index = 0; index <= dpb->maxLongTermFrameIdx; ++index)
        for (uint32_t k = 0; k < dpb->longTermCount && size < kListSize; ++k) {
            if (dpb->longTerm[k]->longTermFrameIdx == (uint32_t)index && Qualifies(dpb->longTerm[k], useBase))
                dpb->list0[size++] = dpb->longTerm[k];
        }
    for (uint32_t k = size; k < kListSize; ++k)
        dpb->list0[k] = nullptr;
    dpb->list0Size = size;
}

// Long-term entries above the allowed index go first. While the total is still over maxReferences,
// the oldest short-term entry leaves, and long-term entries are touched only when no short-term
// one remains. With a limit of 4, four short-term and one long-term entry lose shortTerm[0].
int32_t ZetH264DpbSlidingWindow(ZetH264Dpb *dpb) {
    for (uint32_t k = 0; k < dpb->longTermCount;) {
        ZetH264Picture *entry = dpb->longTerm[k];
        // A maximum of -1 becomes the largest unsigned value in this cast, so nothing is removed
        // here in that case; ZetH264DpbSetMaxLongTermFrameIdx handles negative values itself.
        if (entry->longTermFrameIdx > (uint32_t)dpb->maxLongTermFrameIdx) {
            Release(dpb, entry);
            LongTerm(dpb).RemoveAt(k);
        } else {
            ++k;
        }
    }
    while (dpb->shortTermCount + dpb->longTermCount > dpb->maxReferences) {
        if (dpb->shortTermCount > 0) {
            ZetH264Picture *first = dpb->shortTerm[0];
            ShortTerm(dpb).RemoveAt(0);
            // Stored once as decoded picture and once as base representation.
            if (dpb->shortTermCount > 0 && dpb->shortTerm[0] == first)
                first->baseUsedForReference = 0;
            else
                Release(dpb, first);
        } else {
            Release(dpb, dpb->longTerm[0]);
            LongTerm(dpb).RemoveAt(0);
        }
    }
    return ZET_H264_DPB_OK;
}

int32_t ZetH264DpbFillFrameNumGap(ZetH264Dpb *dpb, ZetH264Picture *current) {
    // Counts the frame numbers skipped since the last reference, modulo maxFrameNum. With
    // maxFrameNum 16, previous 14 and current 1, (1 + 16 - 14 - 1) % 16 = 2: numbers 15 and 0 are
    // missing.
    const int64_t gap = ((int64_t)current->frameNum + dpb->maxFrameNum - dpb->prevRefFrameNum - 1) %
                        (int64_t)dpb->maxFrameNum;
    if (gap < 0)
        return ZET_H264_DPB_MISSING_REFERENCE;
    // So many fill-ins would push out every older short-term reference anyway, so the short-term
    // list is emptied and the count restarts from the current frame. Long-term entries stay.
    if (gap >= (int64_t)dpb->maxReferences) {
        for (uint32_t k = 0; k < dpb->shortTermCount; ++k)
            Release(dpb, dpb->shortTerm[k]);
        while (dpb->shortTermCount > 0)
            ShortTerm(dpb).RemoveAt(dpb->shortTermCount - 1);
        dpb->prevRefFrameNum = current->frameNum;
        return ZET_H264_DPB_OK;
    }
    for (int64_t i = 0; i < gap; ++i) {
        ZetH264Picture *free = nullptr;
        for (uint32_t k = 0; k < dpb->pictureCount && free == nullptr; ++k) {
            // The current picture may not be marked as in use yet, so without the second test it
            // could be taken as its own fill-in.
            if (dpb->pictures[k]->inUse == 0 && dpb->pictures[k] != current)
                free = dpb->pictures[k];
        }
        if (free == nullptr)
            return ZET_H264_DPB_MISSING_REFERENCE;
        free->reference = 1;
        free->inUse = 1;
        // With both flags set, the fill-in qualifies for decoded and for base lists. nonExisting
        // records that it has no decoded content, and BuildStandardList fails if such a picture
        // ends up first.
        free->usedForReference = 1;
        free->baseUsedForReference = 1;
        free->longTerm = 0;
        free->temporalType = 0;
        free->nonExisting = 1;
        free->frameNum = (uint32_t)((dpb->prevRefFrameNum + i + 1) % dpb->maxFrameNum);
        if (!ShortTerm(dpb).Append(free))
            return ZET_H264_DPB_MISSING_REFERENCE;
        // Sliding after each insertion keeps the lists within maxReferences and can free a picture
        // for the next round.
        ZetH264DpbSlidingWindow(dpb);
        // Updated only in the last round, because the frame number above is computed from the
        // original prevRefFrameNum plus i.
        if (i + 1 == gap)
            dpb->prevRefFrameNum = free->frameNum;
    }
    return ZET_H264_DPB_OK;
}

void ZetH264DpbUnmarkShortTerm(ZetH264Dpb *dpb, uint32_t picNum, ZetBool base) {
    for (uint32_t k = 0; k < dpb->shortTermCount; ++k) {
        ZetH264Picture *entry = dpb->shortTerm[k];
        // Number and flag must both match, since a frame can have separate decoded and base
        // entries. At most one entry is removed, and a number that is not found is not reported.
        if (entry->frameNum == picNum && Flag(entry, base) != 0) {
            DropFlag(dpb, entry, base);
            ShortTerm(dpb).RemoveAt(k);
            break;
        }
    }
    // Once the base entry is gone, the decoded picture of that number must stop pointing to a
    // base, so that Qualifies accepts it by its decoded flag.
    if (base) {
        for (uint32_t k = 0; k < dpb->shortTermCount; ++k) {
            if (dpb->shortTerm[k]->frameNum == picNum)
                dpb->shortTerm[k]->base = nullptr;
        }
    }
}

void ZetH264DpbUnmarkLongTerm(ZetBool base, ZetH264Dpb *dpb, uint32_t longTermPicNum) {
    for (uint32_t k = 0; k < dpb->longTermCount; ++k) {
        ZetH264Picture *entry = dpb->longTerm[k];
        // The number is compared directly with longTermFrameIdx; frame numbers play no part. As
        // with short-term entries, one entry of the selected kind goes and no match is not an
        // error.
        if (entry->longTermFrameIdx == longTermPicNum && Flag(entry, base) != 0) {
            DropFlag(dpb, entry, base);
            LongTerm(dpb).RemoveAt(k);
            break;
        }
    }
    if (!base) {
        for (uint32_t k = 0; k < dpb->longTermCount; ++k) {
            if (dpb->longTerm[k]->longTermFrameIdx == longTermPicNum)
                dpb->longTerm[k]->base = nullptr;
        }
    }
}

// Takes the entries of this frame number out of the short-term list and stores them again under
// the long-term index, each with its own flag. It fails if none is found or the long-term list is
// full.
int32_t ZetH264DpbShortTermToLongTerm(ZetH264Dpb *dpb, uint32_t picNum, uint32_t longTermFrameIdx) {
    if (dpb->shortTermCount == 0)
        return ZET_H264_DPB_MISSING_REFERENCE;
    ZetH264Picture *decoded = nullptr, *base = nullptr;
    for (uint32_t k = 0; k < dpb->shortTermCount;) {
        ZetH264Picture *entry = dpb->shortTerm[k];
        if (entry->frameNum != picNum) {
            ++k;
            continue;
        }
        // k does not advance after a removal, because the next entry has moved into this slot.
        ShortTerm(dpb).RemoveAt(k);
        // When one picture is listed twice, its first entry clears the decoded flag, so the second
        // falls into the base branch. Both pointers then name the same picture, and PutLongTerm
        // sets the two flags again.
        if (entry->usedForReference != 0 && decoded == nullptr) {
            entry->usedForReference = 0;
            decoded = entry;
        } else {
            entry->baseUsedForReference = 0;
            base = entry;
        }
    }
    if (base != nullptr && !PutLongTerm(dpb, base, longTermFrameIdx, true))
        return ZET_H264_DPB_MISSING_REFERENCE;
    if (decoded != nullptr && !PutLongTerm(dpb, decoded, longTermFrameIdx, false))
        return ZET_H264_DPB_MISSING_REFERENCE;
    return decoded == nullptr && base == nullptr ? ZET_H264_DPB_MISSING_REFERENCE : ZET_H264_DPB_OK;
}

void ZetH264DpbSetMaxLongTermFrameIdx(ZetH264Dpb *dpb, int32_t value) {
    dpb->maxLongTermFrameIdx = value;
    for (uint32_t k = 0; k < dpb->longTermCount;) {
        ZetH264Picture *entry = dpb->longTerm[k];
        // A negative value drops every long-term entry, and testing it first keeps it out of the
        // unsigned cast. A value of 1 keeps indices 0 and 1.
        if (value < 0 || entry->longTermFrameIdx > (uint32_t)value) {
            Release(dpb, entry);
            LongTerm(dpb).RemoveAt(k);
        } else {
            ++k;
        }
    }
}

void ZetH264DpbUnmarkAll(ZetH264Dpb *dpb) {
    ZetH264Picture *kept = dpb->keptReference;
    // Cleared at the start, and pictures are unmarked directly instead of through Release, so the
    // kept reference loses its protection as well.
    dpb->keptReference = nullptr;
    for (uint32_t k = 0; k < dpb->shortTermCount; ++k)
        ZetH264PictureUnmark(dpb->shortTerm[k]);
    for (uint32_t k = 0; k < dpb->longTermCount; ++k)
        ZetH264PictureUnmark(dpb->longTerm[k]);
    if (kept != nullptr)
        ZetH264PictureUnmark(kept);
    memset(dpb->shortTerm, 0, sizeof(dpb->shortTerm));
    memset(dpb->longTerm, 0, sizeof(dpb->longTerm));
    dpb->shortTermCount = 0;
    dpb->longTermCount = 0;
}

void ZetH264DpbMarkCurrentLongTerm(ZetH264Dpb *dpb, ZetH264Picture *picture, ZetBool base, uint32_t longTermFrameIdx) {
    PutLongTerm(dpb, picture, longTermFrameIdx, base);
}

// Empties all lists and unmarks every picture except keep; a null keep spares none. The kept
// picture also leaves the lists, so a caller that still wants it as a reference must store it
// again, as ZetH264DpbMarkDecodedPicture does.
void ZetH264DpbFlush(ZetH264Dpb *dpb, ZetH264Picture *keep) {
    memset(dpb->list0, 0, sizeof(dpb->list0));
    memset(dpb->list1, 0, sizeof(dpb->list1));
    dpb->keptReference = nullptr;
    for (uint32_t k = 0; k < dpb->shortTermCount; ++k) {
        if (dpb->shortTerm[k] != keep)
            ZetH264PictureUnmark(dpb->shortTerm[k]);
    }
    for (uint32_t k = 0; k < dpb->longTermCount; ++k) {
        if (dpb->longTerm[k] != keep)
            ZetH264PictureUnmark(dpb->longTerm[k]);
    }
    for (uint32_t k = 0; k < dpb->pictureCount; ++k) {
        if (dpb->pictures[k] != keep)
            ZetH264PictureUnmark(dpb->pictures[k]);
    }
    memset(dpb->shortTerm, 0, sizeof(dpb->shortTerm));
    memset(dpb->longTerm, 0, sizeof(dpb->longTerm));
    dpb->shortTermCount = 0;
    dpb->longTermCount = 0;
    dpb->list0Size = 0;
    dpb->list1Size = 0;
    // Puts the temporal pattern back to its start: the next key picture goes to keyPictures[0] and
    // the phase begins at 0. The null test covers a DPB with too few pictures for its roles.
    if (dpb->temporalMode >= ZET_H264_TEMPORAL_TWO_LEVELS && dpb->temporalMode <= ZET_H264_TEMPORAL_FOUR_LEVELS &&
        dpb->keyPictures[0] != nullptr) {
        dpb->keyPictures[0]->temporalType = 4;
        dpb->keyPictures[1]->temporalType = 8;
        dpb->keyIndex = 1;
        dpb->rotationIndex = 2;
        dpb->maxLongTermFrameIdx = 1;
        dpb->phase = 0;
    }
}

// Tests membership in the marking lists, not the flags. A picture protected only as keptReference
// is therefore not reported.
ZetBool ZetH264DpbIsReference(const ZetH264Dpb *dpb, const ZetH264Picture *picture) {
    for (uint32_t k = 0; k < dpb->shortTermCount; ++k) {
        if (dpb->shortTerm[k] == picture)
            return ZET_TRUE;
    }
    for (uint32_t k = 0; k < dpb->longTermCount; ++k) {
        if (dpb->longTerm[k] == picture)
            return ZET_TRUE;
    }
    return ZET_FALSE;
}

int32_t ZetH264DpbUseKeptReference(ZetH264Dpb *dpb) {
    // A list of exactly one entry is left alone. Otherwise the kept picture overwrites entry 0
    // without shifting the others, and an empty list grows to one entry.
    if (dpb->list0Size == 1 || dpb->keptReference == nullptr)
        return ZET_H264_DPB_OK;
    if (dpb->keptReference->inUse == 0)
        return ZET_H264_DPB_GENERAL_ERROR;
    dpb->list0[0] = dpb->keptReference;
    if (dpb->list0Size == 0)
        dpb->list0Size = 1;
    return ZET_H264_DPB_OK;
}

int32_t ZetH264DpbReleaseKeptReference(ZetH264Dpb *dpb) {
    ZetH264Picture *kept = dpb->keptReference;
    if (kept == nullptr)
        return ZET_H264_DPB_OK;
    // The unmark functions below remove the list entry, but Release skips the picture while it is
    // still keptReference. The direct unmark at the end is what gives it up. The kind must be read
    // before those calls change the flags.
    const ZetBool base = kept->baseUsedForReference ? ZET_TRUE : ZET_FALSE;
    if (kept->longTerm)
        ZetH264DpbUnmarkLongTerm(base, dpb, kept->longTermFrameIdx);
    else
        ZetH264DpbUnmarkShortTerm(dpb, kept->frameNum, base);
    dpb->keptReference = nullptr;
    ZetH264PictureUnmark(kept);
    return ZET_H264_DPB_OK;
}

// Base commands run first, then the commands for decoded pictures or the sliding window, and the
// picture is stored under the flag chosen by base. If a conversion to long-term fails it returns
// early, with prevRefFrameNum unchanged.
int32_t ZetH264DpbMarkDecodedPicture(ZetH264Dpb *dpb, const ZetH264RefPicHandling *header, ZetH264Picture *picture,
                                     ZetBool updatePrevRef, ZetBool keepFirstReference, ZetBool base) {
    const uint32_t currFrameNum = picture->frameNum;
    if (base) {
        if (header->adaptive_ref_base_pic_marking_mode_flag) {
            for (const ZetH264BaseMarkingOperation &op : header->baseOperations) {
                if (op.memory_management_base_control_operation == 0)
                    break;
                if (op.memory_management_base_control_operation == 1)
                    ZetH264DpbUnmarkShortTerm(dpb, PicNumX(dpb, currFrameNum, op.difference_of_base_pic_nums_minus1),
                                              ZET_TRUE);
                else if (op.memory_management_base_control_operation == 2)
                    ZetH264DpbUnmarkLongTerm(ZET_TRUE, dpb, op.long_term_base_pic_num);
            }
        } else {
            ZetH264DpbSlidingWindow(dpb);
        }
    }
    bool stored = true;
    if (header->adaptive_ref_pic_marking_mode_flag) {
        // The first list entry is saved before any command runs, so that a command which drops it
        // leaves the picture marked. The reference list must already have been built.
        if (keepFirstReference)
            dpb->keptReference = dpb->list0[0];
        bool currentLongTerm = false;
        for (const ZetH264MemoryManagementOperation &op : header->operations) {
            const uint32_t operation = op.memory_management_control_operation;
            if (operation == 0)
                break;
            if (operation == 1) {
                ZetH264DpbUnmarkShortTerm(dpb, PicNumX(dpb, currFrameNum, op.difference_of_pic_nums_minus1),
                                          ZET_FALSE);
            } else if (operation == 2) {
                ZetH264DpbUnmarkLongTerm(ZET_FALSE, dpb, op.long_term_pic_num);
            } else if (operation == 3) {
                const int32_t status = ZetH264DpbShortTermToLongTerm(
                    dpb, PicNumX(dpb, currFrameNum, op.difference_of_pic_nums_minus1), op.long_term_frame_idx);
                if (status != ZET_H264_DPB_OK)
                    return status;
            } else if (operation == 4) {
                // The header carries the maximum plus one, so 0 becomes -1, which removes all
                // long-term references.
                ZetH264DpbSetMaxLongTermFrameIdx(dpb, (int32_t)op.max_long_term_frame_idx_plus1 - 1);
            } else if (operation == 5) {
                ZetH264DpbUnmarkAll(dpb);
            } else {
                // Makes the current picture long-term. Earlier failures stay recorded through
                // stored, and currentLongTerm prevents a second entry in the short-term list.
                stored = PutLongTerm(dpb, picture, op.long_term_frame_idx, base != ZET_FALSE) && stored;
                currentLongTerm = true;
            }
        }
        if (!currentLongTerm)
            stored = StoreShortTerm(dpb, picture, base != ZET_FALSE);
    } else {
        if (header->long_term_reference_flag) {
            // A long-term picture without a base replaces everything stored before it. It then
            // takes index 0, and the maximum drops to 0 before the sliding window so that entries
            // with higher indices leave.
            if (dpb->shortTermCount + dpb->longTermCount > 0 && picture->base == nullptr)
                ZetH264DpbFlush(dpb, picture);
            stored = PutLongTerm(dpb, picture, 0, base != ZET_FALSE);
            dpb->maxLongTermFrameIdx = 0;
        } else {
            if (keepFirstReference)
                dpb->keptReference = dpb->list0[0];
            stored = StoreShortTerm(dpb, picture, base != ZET_FALSE);
        }
        // Runs after the picture is stored, so the new one counts too: with a limit of 4, the
        // fifth short-term reference pushes out the oldest.
        ZetH264DpbSlidingWindow(dpb);
    }
    if (updatePrevRef)
        dpb->prevRefFrameNum = picture->frameNum;
    // The command path does not slide the window, so commands that free too few entries leave the
    // total above the limit. That is reported here, as is a full list.
    if (!stored || dpb->shortTermCount + dpb->longTermCount > dpb->maxReferences)
        return ZET_H264_DPB_MISSING_REFERENCE;
    return ZET_H264_DPB_OK;
}

namespace {

// The standard's list building of modes 0 and 1.
int32_t BuildStandardList(ZetH264Dpb *dpb, const ZetH264RefPicHandling *header, ZetH264Picture *current,
                          uint32_t currFrameNum, bool delayed, bool gapsAllowed, bool useBase) {
    const auto fail = [current]() {
        ZetH264PictureUnmark(current);
        return ZET_H264_DPB_MISSING_REFERENCE;
    };
    // Gap filling is skipped only when both flags are set. It must come before the default list is
    // built, so that the fill-ins take their places in it.
    if (!(delayed && gapsAllowed)) {
        const int32_t status = ZetH264DpbFillFrameNumGap(dpb, current);
        if (status != ZET_H264_DPB_OK)
            return status;
    }
    ZetH264DpbInitReferenceList(dpb, useBase);
    if (header->ref_pic_list_modification_flag_l0) {
        const uint32_t active = (uint32_t)header->num_ref_idx_l0_active_minus1 + 1;
        // Each short-term command moves on from the number the previous one reached, starting at
        // the current frame, so the prediction lives outside the loop.
        int64_t picNumPred = currFrameNum;
        for (uint32_t refIdx = 0; refIdx < active && refIdx < ZET_H264_MAX_REF_COMMANDS; ++refIdx) {
            const ZetH264RefListModification &command = header->modifications[refIdx];
            const uint32_t idc = command.modification_of_pic_nums_idc;
            if (idc == 3)
                break;
            ZetH264Picture *found = nullptr;
            if (idc == 0 || idc == 1) {
                const int64_t delta = (int64_t)command.abs_diff_pic_num_minus1 + 1;
                // The remainder of a negative value is negative in C++, hence the second addition.
                // With prediction 1, a difference of 3 and maxFrameNum 16, -2 becomes 14.
                picNumPred = ((idc == 0 ? picNumPred - delta : picNumPred + delta) % dpb->maxFrameNum +
                              dpb->maxFrameNum) % dpb->maxFrameNum;
                for (uint32_t k = 0; k < dpb->shortTermCount && found == nullptr; ++k) {
                    if (dpb->shortTerm[k]->frameNum == (uint32_t)picNumPred && Flag(dpb->shortTerm[k], useBase))
                        found = dpb->shortTerm[k];
                }
            } else if (idc == 2) {
                for (uint32_t k = 0; k < dpb->longTermCount && found == nullptr; ++k) {
                    if (dpb->longTerm[k]->longTermFrameIdx == command.long_term_pic_num &&
                        Flag(dpb->longTerm[k], useBase))
                        found = dpb->longTerm[k];
                }
            }
            // Reached when the named picture is not held with the wanted flag, and also for an idc
            // above 3.
            if (found == nullptr) {
                dpb->list0[refIdx] = dpb->shortTerm[0];
                dpb->list0Size = dpb->shortTermCount;
                return fail();
            }
            // Insert at refIdx, then drop the later duplicate, inside the 17 entries.
            const uint32_t size = dpb->list0Size < kListSize ? dpb->list0Size : kListSize - 1;
            // Earlier commands leave at least refIdx entries, so the length does not wrap. For A,
            // B, C with refIdx 0 and found C, the list becomes C, A, B, C and the loop below drops
            // the last C, leaving three entries.
            memmove(dpb->list0 + refIdx + 1, dpb->list0 + refIdx, (size - refIdx) * sizeof(dpb->list0[0]));
            dpb->list0[refIdx] = found;
            uint32_t write = refIdx + 1;
            for (uint32_t read = refIdx + 1; read <= size; ++read) {
                if (dpb->list0[read] != found)
                    dpb->list0[write++] = dpb->list0[read];
            }
            for (uint32_t k = write; k < kListSize; ++k)
                dpb->list0[k] = nullptr;
            dpb->list0Size = write;
        }
    }
    if (dpb->list0Size > 0 && dpb->list0[0]->nonExisting)
        return fail();
    return ZET_H264_DPB_OK;
}

// Writes the commands (ended by idc 3) and turns reordering on.
void WriteCommands(ZetH264RefPicHandling *header, std::initializer_list<ZetH264RefListModification> commands) {
    header->ref_pic_list_modification_flag_l0 = 1;
    uint32_t k = 0;
    for (const auto &command : commands)
        header->modifications[k++] = command;
    header->modifications[k] = {3, 0, 0};
}

// Idc 0 subtracts, so ShortTermCommand(1) in frame 8 names frame 6.
ZetH264RefListModification ShortTermCommand(uint16_t absDiffMinus1) { return {0, absDiffMinus1, 0}; }
ZetH264RefListModification LongTermCommand(const ZetH264Picture *picture) {
    return {2, 0, (uint8_t)picture->longTermFrameIdx};
}

void SetList(ZetH264Dpb *dpb, ZetH264Picture *first, ZetH264Picture *second = nullptr) {
    memset(dpb->list0, 0, sizeof(dpb->list0));
    dpb->list0[0] = first;
    dpb->list0[1] = second;
    dpb->list0Size = second != nullptr ? 2 : 1;
}

// Modes 2 to 4: the list and the commands that name it.
void BuildPatternList(ZetH264Dpb *dpb, ZetH264RefPicHandling *header, const ZetH264Picture *current,
                      uint32_t currFrameNum, uint32_t options, bool secondReference, bool allReference) {
    // Starts with no commands, which means the default order already puts the wanted picture
    // first. Where it does not, the commands written must name the same pictures in the same order
    // as SetList, or a reader of the header would predict from another picture.
    header->ref_pic_list_modification_flag_l0 = 0;
    ZetH264Picture *key = dpb->keyPictures[dpb->keyIndex];
    if (dpb->temporalMode == ZET_H264_TEMPORAL_TWO_LEVELS) {
        SetList(dpb, key);
        return;
    }
    if (dpb->temporalMode == ZET_H264_TEMPORAL_THREE_LEVELS) {
        // When every picture is a reference, frame 8 names frame 4 by a difference of 4 and frame
        // 6 names frame 4 by a difference of 2. Frame 5 needs no command, as its key is the frame
        // before it.
        const uint32_t position = currFrameNum % 4;
        if (position == 3) {
            SetList(dpb, dpb->levelOnePicture);
            return;
        }
        if (position == 0)
            WriteCommands(header, {ShortTermCommand(allReference ? 3 : 1)});
        else if (position == 2 && allReference)
            WriteCommands(header, {ShortTermCommand(1)});
        SetList(dpb, key);
        return;
    }
    ZetH264Picture *const *rotation = dpb->rotation;
    const uint32_t r = dpb->rotationIndex;
    // Adding 2 modulo 3 steps back one place in the rotation: with r = 0 the older picture is
    // rotation[2].
    ZetH264Picture *newest = rotation[r], *older = rotation[(r + 2) % 3];
    const uint32_t type = current->temporalType;
    if (type == 0 || type == 1 || type == 2 || type == 4) {
        if (type == 0 && (options & ZET_H264_DPB_OLDER_LONG_TERM) != 0) {
            WriteCommands(header, {LongTermCommand(older)});
            SetList(dpb, older);
            return;
        }
        // Both entries are long-term here, so a second one needs at least two stored. In the
        // short-term branch below one is enough.
        if (secondReference && dpb->longTermCount > 1) {
            WriteCommands(header, {LongTermCommand(newest), LongTermCommand(older)});
            SetList(dpb, newest, older);
        } else {
            WriteCommands(header, {LongTermCommand(newest)});
            SetList(dpb, newest);
        }
        return;
    }
    const uint32_t t = type % 4;
    const bool ownFirstCommand = t == 0 || (t == 2 && allReference);
    const ZetH264RefListModification first = ShortTermCommand(t == 0 && allReference ? 3 : 1);
    ZetH264Picture *entry0 = t == 3 ? dpb->levelOnePicture : key;
    if (secondReference && dpb->longTermCount > 0) {
        // With a second entry, the first must be named even if the default order would give it.
        // Otherwise the long-term command would be the first command and take entry 0.
        WriteCommands(header, {ownFirstCommand ? first : ShortTermCommand(0), LongTermCommand(newest)});
        SetList(dpb, entry0, newest);
        return;
    }
    if (ownFirstCommand)
        WriteCommands(header, {first});
    SetList(dpb, entry0);
}

void ToggleKey(ZetH264Dpb *dpb) { dpb->keyIndex ^= 1; }

} // namespace

int32_t ZetH264DpbBuildReferenceList(ZetH264Dpb *dpb, ZetH264RefPicHandling *header, ZetH264Picture *current,
                                     uint32_t currFrameNum, uint32_t options, ZetBool delayed, ZetBool gapsAllowed,
                                     ZetBool secondReference, ZetBool allReference, ZetBool useBase) {
    // The two paths use the header in opposite directions: this one reads its modification
    // commands, while the pattern path overwrites them.
    if (dpb->temporalMode <= ZET_H264_TEMPORAL_FLAT)
        return BuildStandardList(dpb, header, current, currFrameNum, delayed != ZET_FALSE, gapsAllowed != ZET_FALSE,
                                 useBase != ZET_FALSE);
    if (dpb->temporalMode > ZET_H264_TEMPORAL_FOUR_LEVELS)
        return ZET_H264_DPB_GENERAL_ERROR;
    BuildPatternList(dpb, header, current, currFrameNum, options, secondReference != ZET_FALSE,
                     allReference != ZET_FALSE);
    return ZET_H264_DPB_OK;
}

int32_t ZetH264DpbSetupReferenceList(ZetH264Dpb *dpb, ZetBool olderLongTerm, ZetBool secondReference,
                                     uint32_t phase) {
    // Chooses list0 for a given phase along the same pattern as BuildPatternList, but without a
    // header and so without commands.
    ZetH264Picture *key = dpb->keyPictures[dpb->keyIndex];
    switch (dpb->temporalMode) {
    case ZET_H264_TEMPORAL_STANDARD:
    case ZET_H264_TEMPORAL_FLAT:
        ZetH264DpbInitReferenceList(dpb, ZET_FALSE);
        return ZET_H264_DPB_OK;
    case ZET_H264_TEMPORAL_TWO_LEVELS:
        SetList(dpb, key);
        return ZET_H264_DPB_OK;
    case ZET_H264_TEMPORAL_THREE_LEVELS:
        SetList(dpb, phase == 3 ? dpb->levelOnePicture : key);
        return ZET_H264_DPB_OK;
    case ZET_H264_TEMPORAL_FOUR_LEVELS: {
        const uint32_t r = dpb->rotationIndex;
        ZetH264Picture *newest = dpb->rotation[r], *older = dpb->rotation[(r + 2) % 3];
        if (phase == 0 && olderLongTerm) {
            SetList(dpb, older);
        } else if (phase <= 2) {
            SetList(dpb, newest, secondReference && dpb->longTermCount > 1 ? older : nullptr);
        } else {
            SetList(dpb, phase % 4 == 3 ? dpb->levelOnePicture : key,
                    secondReference && dpb->longTermCount > 0 ? newest : nullptr);
        }
        return ZET_H264_DPB_OK;
    }
    default:
        return ZET_H264_DPB_GENERAL_ERROR;
    }
}

ZetH264Picture *ZetH264DpbGetFreePicture(ZetH264Dpb *dpb, ZetH264RefPicHandling *header, uint32_t frameNum,
                                         ZetBool isReference, uint32_t kind, ZetBool allReference) {
    header->no_output_of_prior_pics_flag = 0;
    header->long_term_reference_flag = 0;
    header->adaptive_ref_pic_marking_mode_flag = 0;
    header->adaptive_ref_base_pic_marking_mode_flag = 0;
    const uint32_t mode = dpb->temporalMode;
    if (mode > ZET_H264_TEMPORAL_FOUR_LEVELS)
        return nullptr;
    if (mode <= ZET_H264_TEMPORAL_FLAT) {
        // Non-reference pictures all share scratch, so each one overwrites the last. A reference
        // takes the first unused picture, and null is returned if there is none; the DPB does not
        // grow here.
        ZetH264Picture *picture = dpb->scratch;
        if (isReference) {
            picture = nullptr;
            for (uint32_t k = 0; k < dpb->pictureCount && picture == nullptr; ++k) {
                if (dpb->pictures[k]->inUse == 0)
                    picture = dpb->pictures[k];
            }
            if (picture == nullptr)
                return nullptr;
        }
        picture->reference = isReference ? 1 : 0;
        picture->frameNum = frameNum;
        picture->temporalType = 0;
        ZetH264PictureUnmark(picture);
        return picture;
    }
    if ((kind == 1 || kind == 3) && mode != ZET_H264_TEMPORAL_FOUR_LEVELS)
        dpb->phase = 0;
    ZetH264Picture *picture = nullptr;
    // Phases 0 and 2 are references; odd phases only when every picture is.
    const auto threeLevelChoice = [dpb, allReference]() {
        ZetH264Picture *chosen;
        const uint32_t position = dpb->phase & 3;
        if (position == 0 || position == 2) {
            // Takes the key picture that is not the current reference, so the reference stays
            // intact while the new picture is written. ZetH264DpbStoreReference swaps the two
            // afterwards.
            chosen = position == 0 ? dpb->keyPictures[dpb->keyIndex ^ 1] : dpb->levelOnePicture;
            chosen->reference = chosen->inUse = 1;
        } else {
            chosen = dpb->levelTwoPicture;
            chosen->reference = chosen->inUse = allReference ? 1 : 0;
        }
        return chosen;
    };
    if (mode == ZET_H264_TEMPORAL_TWO_LEVELS) {
        if (dpb->phase & 1) {
            picture = dpb->levelOnePicture;
            picture->temporalType = 1;
            picture->reference = 0;
        } else {
            picture = dpb->keyPictures[dpb->keyIndex ^ 1];
            picture->temporalType = 0;
            picture->reference = 1;
        }
        dpb->phase = (dpb->phase + 1) & 7;
    } else if (mode == ZET_H264_TEMPORAL_THREE_LEVELS) {
        picture = threeLevelChoice();
        // The phase is read before it advances, so the type runs from 0 to 3 and a stored picture
        // of type 0 swaps the key pictures.
        picture->temporalType = dpb->phase;
        dpb->phase = (dpb->phase + 1) & 3;
    } else {
        if (kind != 0) {
            const uint32_t r = dpb->rotationIndex;
            // Writes the slot after the newest, the oldest of the three. rotationIndex moves on
            // only in ZetH264DpbStoreReference, so the newest reference can be read until then.
            picture = dpb->rotation[(r + 1) % 3];
            picture->reference = picture->inUse = picture->longTerm = 1;
            if (kind == 3) {
                header->long_term_reference_flag = 1;
                picture->longTermFrameIdx = 0;
            } else {
                // Alternates between indices 0 and 1, except for kind 2, which reuses the newest
                // index and so replaces that entry. After index 1, kind 1 gives 0 and kind 2 gives
                // 1.
                const uint8_t index =
                    (uint8_t)((dpb->rotation[r]->longTermFrameIdx + (kind != 2 ? 1 : 0)) & 1);
                header->adaptive_ref_pic_marking_mode_flag = 1;
                // Operation 4 with a plus-one value of 2 allows indices 0 and 1, and operation 6
                // then stores this picture at its index. An entry with operation 0 ends the
                // commands.
                header->operations[0] = {4, 0, 0, 0, 2};
                header->operations[1] = {6, 0, 0, index, 0};
                header->operations[2] = {0, 0, 0, 0, 0};
                // At this count the commands also drop one short-term reference. The field holds
                // the difference minus one, so 4 names the picture five frame numbers back and 2
                // the one three back. The base commands repeat the same removal.
                if (dpb->shortTermCount == (allReference ? 5u : 3u)) {
                    const uint16_t difference = allReference ? 4 : 2;
                    header->operations[2] = {1, difference, 0, 0, 0};
                    header->operations[3] = {0, 0, 0, 0, 0};
                    header->adaptive_ref_base_pic_marking_mode_flag = 1;
                    header->baseOperations[0] = {1, difference, 0};
                    header->baseOperations[1] = {0, 0, 0};
                }
                picture->longTermFrameIdx = index;
            }
            dpb->phase = 0;
        } else {
            picture = threeLevelChoice();
            picture->longTerm = 0;
        }
        // Here the phase is not masked, so types run on past 3 until the next long-term picture
        // resets them. BuildPatternList depends on this to tell type 4 from type 8.
        picture->temporalType = dpb->phase;
        dpb->phase = dpb->phase + 1;
    }
    // Role pictures are used again and again, so these flags from their previous content must be
    // cleared.
    picture->nonExisting = 0;
    picture->halfValid = 0;
    picture->frameNum = frameNum;
    return picture;
}

int32_t ZetH264DpbStoreReference(ZetH264Dpb *dpb, ZetH264Picture *picture) {
    // New picture content makes the smaller versions stale, so the whole chain is marked for
    // recomputation.
    for (ZetH264Picture *p = picture; p != nullptr; p = p->smaller)
        p->smallerValid = 0;
    const uint32_t type = picture->temporalType;
    switch (dpb->temporalMode) {
    case ZET_H264_TEMPORAL_TWO_LEVELS:
        ToggleKey(dpb);
        break;
    case ZET_H264_TEMPORAL_THREE_LEVELS:
        if ((type & 3) == 0)
            ToggleKey(dpb);
        break;
    case ZET_H264_TEMPORAL_FOUR_LEVELS:
        // A type 0 picture is the new long-term one and makes its rotation slot the newest. Other
        // multiples of 4 only swap the key pictures.
        if (type == 0) {
            ToggleKey(dpb);
            dpb->rotationIndex = (dpb->rotationIndex + 1) % 3;
        } else if ((type & 3) == 0) {
            ToggleKey(dpb);
        }
        break;
    default:
        break;
    }
    picture->inUse = 1;
    picture->nonExisting = 0;
    if (picture->longTerm) {
        bool replaced = false;
        for (uint32_t k = 0; k < dpb->longTermCount && !replaced; ++k) {
            ZetH264Picture *entry = dpb->longTerm[k];
            // Matches by index alone, whatever flags are set, so an index keeps a single entry
            // here. The displaced picture becomes free for reuse unless it is the same picture.
            if (entry->longTermFrameIdx == picture->longTermFrameIdx) {
                if (entry != picture) {
                    entry->inUse = 0;
                    entry->longTerm = 0;
                }
                dpb->longTerm[k] = picture;
                replaced = true;
            }
        }
        if (!replaced)
            LongTerm(dpb).Append(picture);
    } else {
        ShortTerm(dpb).Append(picture);
    }
    dpb->prevRefFrameNum = picture->frameNum;
    if (dpb->shortTermCount + dpb->longTermCount > dpb->maxReferences)
        ZetH264DpbSlidingWindow(dpb);
    return ZET_H264_DPB_OK;
}

int32_t ZetH264DpbAllocSubsampledPictures(ZetH264Dpb *dpb, uint32_t levels, ZetAllocator *allocator) {
    for (uint32_t k = 0; k < dpb->pictureCount; ++k) {
        ZetH264Picture *previous = dpb->pictures[k];
        if (previous == dpb->scratch)
            continue;
        // Each level halves both sides of the one before: 1920 x 1080 gives 960 x 540 and then 480
        // x 270. A level is linked as soon as it is built, so after a failure
        // ZetH264DpbFreeSubsampledPictures can still find the finished ones.
        for (uint32_t level = 0; level < levels; ++level) {
            auto *smaller = (ZetH264Picture *)ZetAllocatorAllocate(allocator, sizeof(ZetH264Picture));
            if (smaller == nullptr)
                return ZET_H264_DPB_NO_MEMORY;
            // Bordered: the coarse search reads up to 16 samples outside.
            if (ZetH264PictureConstruct(smaller, previous->width >> 1, previous->height >> 1, ZET_TRUE, ZET_TRUE,
                                        allocator) == nullptr) {
                ZetAllocatorDeallocate(allocator, smaller, sizeof(ZetH264Picture));
                return ZET_H264_DPB_NO_MEMORY;
            }
            smaller->larger = previous;
            previous->smaller = smaller;
            previous = smaller;
        }
    }
    return ZET_H264_DPB_OK;
}

// Call this before ZetH264DpbDestruct, which drops the picture array that the walk starts from.
void ZetH264DpbFreeSubsampledPictures(ZetH264Dpb *dpb) {
    for (uint32_t k = 0; k < dpb->pictureCount; ++k) {
        ZetH264Picture *smaller = dpb->pictures[k]->smaller;
        dpb->pictures[k]->smaller = nullptr;
        while (smaller != nullptr) {
            // The link and the allocator are read first because they are stored in the struct
            // about to be freed.
            ZetH264Picture *next = smaller->smaller;
            ZetAllocator *allocator = smaller->allocator;
            ZetH264PictureDestruct(smaller);
            ZetAllocatorDeallocate(allocator, smaller, sizeof(ZetH264Picture));
            smaller = next;
        }
    }
}
