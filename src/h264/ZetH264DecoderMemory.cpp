/*
 * Estimates decoder memory from dimensions in macroblocks, checks an SPS against its level and
 * counts what a decoder allocates. PictureBytes feeds LayerBytes, which also yields the
 * compile-time default budget, and the exported estimates wrap the same two functions. The default
 * is one atomic setting shared by the whole process. An allocator built with a budget reserves
 * bytes in its held counter, passes the request to its parent and gives the bytes back on failure
 * or deallocation.
 */
#include "h264/ZetH264DecoderMemory.h"

#include <atomic>
#include <cmath>

#include "h264/ZetH264Decoder.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SyntaxInternal.h"

namespace {

// Every plane of a picture is rounded up generously for pitch alignment and
// block headers, so the estimate stays above what is allocated.
constexpr uint64_t kPlaneSlack = 256;

// A wide picture doubles the sample bytes alone; the slack and the struct count once. With 120 x
// 68 macroblocks the luma area starts from 1920 x 1088 samples before borders.
constexpr uint64_t PictureBytes(uint32_t mbWidth, uint32_t mbHeight, bool wide) {
    const uint64_t width = 16ull * mbWidth, height = 16ull * mbHeight;
    const uint64_t luma = (width + 2 * ZET_H264_LUMA_BORDER + 64) * (height + 2 * ZET_H264_LUMA_BORDER);
    const uint64_t chroma = (width / 2 + 2 * ZET_H264_CHROMA_BORDER + 64) * (height / 2 + 2 * ZET_H264_CHROMA_BORDER);
    return (luma + 2 * chroma) * (wide ? 2 : 1) + 3 * kPlaneSlack + sizeof(ZetH264Picture);
}

constexpr uint64_t LayerBytes(uint32_t mbWidth, uint32_t mbHeight, uint32_t copies, bool interLayerPictures,
                              uint32_t dpbPictures) {
    const uint64_t mbs = (uint64_t)mbWidth * mbHeight;
    // Records, neighbour template and map, slice starts, and the range tables.
    const uint64_t tables = mbs * (sizeof(ZetH264MbData) + 3) + 4 * (uint64_t)(mbWidth + mbHeight) + 4 * kPlaneSlack;
    // An inter-layer set is two 16-bit pictures and one 8-bit picture, multiplied by copies. The
    // DPB pictures are added once, whatever the number of copies.
    const uint64_t pictures =
        interLayerPictures ? 2 * PictureBytes(mbWidth, mbHeight, true) + PictureBytes(mbWidth, mbHeight, false) : 0;
    return copies * (tables + pictures) + dpbPictures * PictureBytes(mbWidth, mbHeight, false);
}

// Six 1080p layers (120 x 68 macroblocks), four references each (level 4),
// every one with its inter-layer pictures and all seven lists.
constexpr uint64_t kDefaultBudget =
    6 * LayerBytes(120, 68, ZET_H264_DECODER_MAX_DR_FRAMES + 1, true, 4 + 3) + (64ull << 20);

std::atomic<uint64_t> gDefaultBudget{kDefaultBudget};

void *BudgetAllocate(ZetAllocator *base, ZetSizeT size) {
    auto *a = reinterpret_cast<ZetH264BudgetAllocator *>(base);
    // The bytes are reserved before the check, so two threads cannot both claim the same room.
    // With budget 100 and held 90, a request for 20 sees 110, takes its 20 back and returns null.
    const uint64_t before = __atomic_fetch_add(&a->held, (uint64_t)size, __ATOMIC_RELAXED);
    if (before + size > a->budget) {
        __atomic_fetch_sub(&a->held, (uint64_t)size, __ATOMIC_RELAXED);
        ZET_LOG_DEBUG(ZetH264DecoderLogCategory(), "Memory budget of %llu bytes reached: %llu more refused",
                      (unsigned long long)a->budget, (unsigned long long)size);
        return nullptr;
    }
    void *block = ZetAllocatorAllocate(a->parent, size);
    if (block == nullptr)
        __atomic_fetch_sub(&a->held, (uint64_t)size, __ATOMIC_RELAXED);
    return block;
}

void BudgetDeallocate(ZetAllocator *base, void *block, ZetSizeT size) {
    if (block == nullptr)
        return;
    auto *a = reinterpret_cast<ZetH264BudgetAllocator *>(base);
    // The size must equal the one passed at allocation, or held drifts. The block goes back first,
    // so held does not drop while the parent still has it out.
    ZetAllocatorDeallocate(a->parent, block, size);
    __atomic_fetch_sub(&a->held, (uint64_t)size, __ATOMIC_RELAXED);
}

} // namespace

uint32_t ZetH264SpsCheckLevel(const ZetH264Sps *sps) {
    const char *what = nullptr;
    ZetH264LevelLimits limits{};
    const uint64_t width = sps->pic_width_in_mbs_minus1 + 1u, height = sps->pic_height_in_map_units_minus1 + 1u;
    const uint64_t frame = width * height;
    // This test comes first because the later ones need the limits it fills in. Squaring the sides
    // avoids a root: with maxFs 8192 a side may reach 256, as 256 * 256 equals 8 * 8192.
    if (!ZetH264LevelLimitsFind(sps->level_idc, &limits)) {
        what = "unknown level";
    } else if (frame > limits.maxFs) {
        what = "frame size above MaxFS";
    } else if (width * width > 8ull * limits.maxFs || height * height > 8ull * limits.maxFs) {
        what = "side above sqrt(8 MaxFS)";
    } else if (sps->max_num_ref_frames > ZetH264LevelMaxDpbFrames(&limits, frame)) {
        what = "max_num_ref_frames above MaxDpbFrames";
    }
    if (what == nullptr)
        return ZET_H264_STATUS_OK;
    ZET_LOG_DEBUG(ZetH264DecoderLogCategory(), "%s: level_idc %u, %llux%llu macroblocks, %u references: %s",
                  ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_RESOLUTION), sps->level_idc,
                  (unsigned long long)width, (unsigned long long)height, sps->max_num_ref_frames, what);
    return ZET_H264_STATUS_UNSUPPORTED_RESOLUTION;
}

uint64_t ZetH264PictureBytesEstimate(uint32_t mbWidth, uint32_t mbHeight, ZetBool wide) {
    return PictureBytes(mbWidth, mbHeight, wide != ZET_FALSE);
}

uint64_t ZetH264LayerBytesEstimate(uint32_t mbWidth, uint32_t mbHeight, uint32_t copies, ZetBool interLayerPictures,
                                   uint32_t dpbPictures) {
    return LayerBytes(mbWidth, mbHeight, copies, interLayerPictures != ZET_FALSE, dpbPictures);
}

uint64_t ZetH264DecoderGetDefaultMemoryBudget(void) { return gDefaultBudget.load(std::memory_order_relaxed); }

// Relaxed order is enough because no other data is published together with this value.
void ZetH264DecoderSetDefaultMemoryBudget(uint64_t bytes) {
    gDefaultBudget.store(bytes == 0 ? kDefaultBudget : bytes, std::memory_order_relaxed);
}

ZetH264BudgetAllocator *ZetH264BudgetAllocatorConstruct(ZetH264BudgetAllocator *a, uint64_t budget,
                                                        ZetAllocator *parent) {
    // The callbacks cast the base pointer back to the whole struct, so base must stay its first
    // member. The parent must outlive this allocator.
    ZetAllocatorConstruct(&a->base, BudgetAllocate, BudgetDeallocate, ZET_ALLOCATOR_UNLIMITED, a);
    a->parent = parent;
    a->budget = budget;
    a->held = 0;
    return a;
}

uint64_t ZetH264BudgetAllocatorGetHeld(const ZetH264BudgetAllocator *a) {
    return __atomic_load_n(&a->held, __ATOMIC_RELAXED);
}
