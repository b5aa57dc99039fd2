// Labels: value copies that share the picture block through its reference count.
#include "appframework/ZetUiLabel.h"

#include <functional>

#include <cstring>

namespace {

// Gives back this label's share of the block and clears both pointers together, because pixels
// points into the block and must not outlive the share. A second call finds null and does nothing.
void ReleasePicture(ZetUiLabel *label) {
    if (label->pictureBlock != nullptr)
        ZetDataBufferImplDecrementRefCount_(label->pictureBlock);
    label->pictureBlock = nullptr;
    label->pixels = nullptr;
}

} // namespace

ZetUiLabel *ZetUiLabelConstruct(ZetUiLabel *label, int32_t x, int32_t y, uint32_t width, uint32_t height,
                                ZetAllocator *allocator) {
    *label = ZetUiLabel{};
    label->x = x;
    label->y = y;
    label->width = width;
    label->height = height;
    label->pictureAlignment = 2;
    label->secondAlignment = 2;
    label->textAlignment = 1;
    label->allocator = allocator;
    ZetVector_ZetUiTextConstructDefault(&label->texts, allocator);
    return label;
}

ZetUiLabel *ZetUiLabelConstructCopy(ZetUiLabel *label, const ZetUiLabel *src) {
    *label = *src;
    // The struct assignment above also copied src's vector and cache pointer. The cache pointer is
    // cleared here, and the texts get storage of their own next.
    label->cacheNode = nullptr;
    if (ZetVector_ZetUiTextConstructCopy(&label->texts, &src->texts) == nullptr)
        return nullptr;
    // The share is counted after the texts are copied, so a failed copy leaves the count as it
    // was.
    if (label->pictureBlock != nullptr)
        ZetDataBufferImplIncrementRefCount_(label->pictureBlock);
    return label;
}

ZetUiLabel *ZetUiLabelAssign(ZetUiLabel *label, const ZetUiLabel *src) {
    if (label == src)
        return label;
    // The copy is built first, so a failure leaves label untouched. Its contents then pass to
    // label by struct assignment, which is why copy itself is not destructed.
    ZetUiLabel copy;
    if (ZetUiLabelConstructCopy(&copy, src) == nullptr)
        return nullptr;
    void *cacheNode = label->cacheNode;
    ZetUiLabelDestruct(label);
    *label = copy;
    label->cacheNode = cacheNode;
    return label;
}

void ZetUiLabelDestruct(ZetUiLabel *label) {
    ReleasePicture(label);
    ZetVector_ZetUiTextDestruct(&label->texts);
}

ZetBool ZetUiLabelEqual(const ZetUiLabel *a, const ZetUiLabel *b) { return a == b ? ZET_TRUE : ZET_FALSE; }

ZetBool ZetUiLabelLess(const ZetUiLabel *a, const ZetUiLabel *b) {
    return std::less<const ZetUiLabel *>()(a, b) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetUiLabelSetPicture(ZetUiLabel *label, const uint8_t *pixels, uint32_t width, uint32_t height,
                             uintptr_t value) {
    // The cast comes first so the product is formed in 64 bits: 65536 x 16384 x 4 is 2^32, which
    // would wrap to 0 in 32 bits.
    const uint64_t bytes = (uint64_t)width * height * 4;
    if (bytes > ZET_DATA_BUFFER_MAX_CAPACITY)
        return ZET_FALSE;
    ZetDataBufferImpl *block = nullptr;
    if (bytes > 0) {
        block = ZetDataBufferImplConstruct((ZetSizeT)bytes, label->allocator);
        if (block == nullptr)
            return ZET_FALSE;
        memcpy(ZetDataBufferImplBytes(block), pixels, (ZetSizeT)bytes);
    }
    // The old picture goes once the new block is filled, so a failed allocation keeps it and
    // pixels may point into it.
    ReleasePicture(label);
    label->pictureBlock = block;
    label->pixels = block != nullptr ? ZetDataBufferImplBytes(block) : nullptr;
    label->pictureWidth = width;
    label->pictureHeight = height;
    label->pictureValue = value;
    return ZET_TRUE;
}
