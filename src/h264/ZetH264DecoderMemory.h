// What one decoder may hold: each SPS against the picture-size and DPB limits
// of its level (Table A-1 of the H.264 standard), and one memory budget per
// decoder, checked from an estimate before any layer memory is taken and
// enforced by the decoder's counting allocator.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"
#include "h264/ZetH264ParameterSets.h"

// 0 when the SPS's picture (frame size, and each side at most sqrt(8 MaxFS))
// and its max_num_ref_frames (at most MaxDpbMbs / frame size, 16 at most) fit
// its level; else 52, logged with the limit that failed.
uint32_t ZetH264SpsCheckLevel(const struct ZetH264Sps *sps);

// Bytes of one decoded picture with its borders, 8-bit (wide: 16-bit samples), allocator overhead included.
uint64_t ZetH264PictureBytesEstimate(uint32_t mbWidth, uint32_t mbHeight, ZetBool wide);
// Bytes one layer index takes: its records and tables in each of `copies`
// lists, the three inter-layer pictures per copy when a layer lies above it,
// and `dpbPictures` pictures when it owns its DPB (0 for a quality layer).
uint64_t ZetH264LayerBytesEstimate(uint32_t mbWidth, uint32_t mbHeight, uint32_t copies, ZetBool interLayerPictures,
                                   uint32_t dpbPictures);

// The budget each new decoder takes (a module setting). The default holds six
// 1080p layers with their level 4 references, inter-layer pictures and every
// R-list copy, plus room for slice contexts and output copies.
uint64_t ZetH264DecoderGetDefaultMemoryBudget(void);
// 0 restores the default.
void ZetH264DecoderSetDefaultMemoryBudget(uint64_t bytes);

// The decoder's counting allocator over the caller's: it holds at most
// `budget` bytes and refuses (null) an allocation that would go beyond.
typedef struct ZetH264BudgetAllocator {
    ZetAllocator base;
    ZetAllocator *parent;
    uint64_t budget;
    uint64_t held; // changed atomically: pictures may be freed on other threads
} ZetH264BudgetAllocator;

ZetH264BudgetAllocator *ZetH264BudgetAllocatorConstruct(ZetH264BudgetAllocator *allocator, uint64_t budget,
                                                        ZetAllocator *parent);
uint64_t ZetH264BudgetAllocatorGetHeld(const ZetH264BudgetAllocator *allocator);
