// Video frames over the media-frame head. A "*420" frame's image record comes
// from and goes back to its head's allocator; the record is the head's
// referenced payload (size 0).
#include "video/ZetVideoFrame.h"

#include "video/ZetVideoCommon.h"

namespace {

// Same byte order as the codes in the format table: first character in the lowest byte.
const uint32_t kImageFormat = (uint32_t)'*' | (uint32_t)'4' << 8 | (uint32_t)'2' << 16 | (uint32_t)'0' << 24;

// The format code alone tells whether the payload is an image record that the frame must delete,
// so it must not change while a payload is held.
bool IsImage(const ZetVideoFrame *frame) { return frame->head.format.value == kImageFormat; }
// Valid for "*420" frames only; for a buffer frame the payload is plain bytes.
ZetYuv420Image *ImageOf(const ZetVideoFrame *frame) { return static_cast<ZetYuv420Image *>(frame->head.payload); }

// A new image record from the allocator sharing the source's planes.
ZetYuv420Image *NewImage(const ZetYuv420Image *source, ZetAllocator *allocator) {
    // The caller owns the record and must give it back through DeleteImage with the same
    // allocator.
    auto *image = static_cast<ZetYuv420Image *>(ZetAllocatorAllocate(allocator, sizeof(ZetYuv420Image)));
    if (image == nullptr)
        return nullptr;
    // The storage was never constructed in this case, so it is deallocated without a destructor
    // call.
    if (ZetYuv420ImageConstructCopy(image, source) == nullptr) {
        ZetAllocatorDeallocate(allocator, image, sizeof(ZetYuv420Image));
        return nullptr;
    }
    return image;
}
// Destruct first, as that releases the planes, then return the record itself with the size it was
// allocated with.
void DeleteImage(ZetYuv420Image *image, ZetAllocator *allocator) {
    ZetYuv420ImageDestruct(image);
    ZetAllocatorDeallocate(allocator, image, sizeof(ZetYuv420Image));
}

// The numbers and the user word (not the name).
void CopyNumbers(ZetVideoFrame *frame, const ZetVideoFrame *source) {
    frame->width = source->width;
    frame->height = source->height;
    frame->aspectNumerator = source->aspectNumerator;
    frame->aspectDenominator = source->aspectDenominator;
    frame->captureTime = source->captureTime;
    frame->wallClockTime = source->wallClockTime;
    frame->rotation = source->rotation;
    frame->flag = source->flag;
    frame->interpolated = source->interpolated;
    frame->quality = source->quality;
    frame->userWord = source->userWord;
}

// Builds the head, then the name, and undoes the head if the name fails. It does not take charge
// of the payload on failure; a caller that made an image record must delete it.
ZetVideoFrame *ZetVideoFrameConstructCommon(ZetVideoFrame *frame, const void *payload, uint32_t size,
                                            uint8_t mode,
                               const ZetMediaFormat *format, int32_t width, int32_t height, uint32_t aspectNumerator,
                               uint32_t aspectDenominator, int64_t captureTime, int64_t wallClockTime,
                               ZetAllocator *allocator) {
    if (ZetMediaFrameBaseConstruct(&frame->head, payload, size, mode, format, ZET_MEDIA_KIND_VIDEO, allocator) ==
        nullptr)
        return nullptr;
    if (ZetStringConstructDefault(&frame->name, allocator) == nullptr) {
        ZetMediaFrameBaseDestruct(&frame->head);
        return nullptr;
    }
    frame->width = width;
    frame->height = height;
    frame->aspectNumerator = aspectNumerator;
    frame->aspectDenominator = aspectDenominator;
    frame->captureTime = captureTime;
    frame->wallClockTime = wallClockTime;
    // The constructors take no arguments for these fields, so a new frame starts unrotated and
    // with the rest at zero.
    frame->rotation = 0;
    frame->flag = 0;
    frame->interpolated = 0;
    frame->quality = 0;
    frame->userWord = 0;
    return frame;
}

// A buffer's format comes from files, devices and peers; taken as the image
// format, its bytes would be read as an image record whose planes destruction
// releases.
bool NamesTheImageFormat(const ZetMediaFormat *format) {
    if (format->value != kImageFormat)
        return false;
    ZET_LOG_WARNING(gZetVideoBufferLogCategory, "A buffer frame cannot take the image format \"*420\".");
    return true;
}

} // namespace

// Makes its own image record, so the caller keeps its image and may destroy it afterwards.
ZetVideoFrame *ZetVideoFrameConstruct(ZetVideoFrame *frame, const ZetYuv420Image *image, uint32_t aspectNumerator,
                                      uint32_t aspectDenominator, int64_t captureTime, int64_t wallClockTime,
                                      ZetAllocator *allocator) {
    ZetYuv420Image *own = NewImage(image, allocator);
    if (own == nullptr)
        return nullptr;
    ZetMediaFormat format;
    ZetMediaFormatConstruct(&format, kImageFormat);
    // The mode is referenced with size 0, so the head leaves the record alone and the frame's own
    // destructor deletes it.
    if (ZetVideoFrameConstructCommon(frame, own, 0, ZET_MEDIA_PAYLOAD_MODE_REFERENCED, &format,
                        (int32_t)ZetYuv420ImageGetWidth(image), (int32_t)ZetYuv420ImageGetHeight(image),
                        aspectNumerator, aspectDenominator, captureTime, wallClockTime, allocator) == nullptr) {
        DeleteImage(own, allocator);
        return nullptr;
    }
    return frame;
}

// Even a default frame is a "*420" frame with a record, an empty one. The local image is destroyed
// on success and failure alike, since the frame holds its own copy.
ZetVideoFrame *ZetVideoFrameConstructDefault(ZetVideoFrame *frame, ZetAllocator *allocator) {
    ZetYuv420Image empty;
    if (ZetYuv420ImageConstructDefault(&empty, allocator) == nullptr)
        return nullptr;
    ZetVideoFrame *result = ZetVideoFrameConstruct(frame, &empty, 0, 0, 0, 0, allocator);
    ZetYuv420ImageDestruct(&empty);
    return result;
}

ZetVideoFrame *ZetVideoFrameConstructFromBuffer(ZetVideoFrame *frame, const void *data, uint32_t size,
                                                const ZetMediaFormat *format, int32_t width, int32_t height,
                                                uint32_t aspectNumerator, uint32_t aspectDenominator,
                                                int64_t captureTime, int64_t wallClockTime, ZetAllocator *allocator) {
    // Tested before anything is built, so a refusal leaves the frame untouched.
    if (NamesTheImageFormat(format))
        return nullptr;
    // The head refers to the caller's bytes, which therefore have to stay valid as long as the
    // frame uses them.
    return ZetVideoFrameConstructCommon(frame, data, size, ZET_MEDIA_PAYLOAD_MODE_REFERENCED, format, width, height,
                           aspectNumerator, aspectDenominator, captureTime, wallClockTime, allocator);
}

ZetVideoFrame *ZetVideoFrameConstructFromBufferCopy(ZetVideoFrame *frame, const void *data, uint32_t size,
                                                    const ZetMediaFormat *format, int32_t width, int32_t height,
                                                    uint32_t aspectNumerator, uint32_t aspectDenominator,
                                                    int64_t captureTime, int64_t wallClockTime,
                                                    ZetAllocator *allocator) {
    if (NamesTheImageFormat(format))
        return nullptr;
    // Differs from the constructor above in the payload mode alone.
    return ZetVideoFrameConstructCommon(frame, data, size, ZET_MEDIA_PAYLOAD_MODE_OWNED, format, width, height,
                                        aspectNumerator,
                           aspectDenominator, captureTime, wallClockTime, allocator);
}

ZetVideoFrame *ZetVideoFrameConstructCopy(ZetVideoFrame *frame, const ZetVideoFrame *source) {
    ZetYuv420Image *own = nullptr;
    // An image frame needs a second record, because two frames sharing one would both delete it.
    // It is made first, so a failure here has nothing to undo.
    if (IsImage(source) && (own = NewImage(ImageOf(source), source->head.allocator)) == nullptr)
        return nullptr;
    if (ZetMediaFrameBaseConstructCopy(&frame->head, &source->head) == nullptr) {
        if (own != nullptr)
            DeleteImage(own, source->head.allocator);
        return nullptr;
    }
    // The copied head refers to the source's record; this puts the frame's own in its place.
    if (own != nullptr)
        frame->head.payload = own;
    if (ZetStringConstructCopy(&frame->name, &source->name) == nullptr) {
        // Destroying the head does not release a referenced record, so it is deleted separately,
        // through the source's allocator that made it.
        ZetMediaFrameBaseDestruct(&frame->head);
        if (own != nullptr)
            DeleteImage(own, source->head.allocator);
        return nullptr;
    }
    CopyNumbers(frame, source);
    return frame;
}

// Four cases: two images with one allocator reuse the record, two images with different allocators
// replace it, equal buffer formats leave the payload to the head, and different formats rebuild
// the frame. The first three then share the name and number steps at the end.
ZetVideoFrame *ZetVideoFrameAssign(ZetVideoFrame *frame, const ZetVideoFrame *source) {
    if (frame == source)
        return frame;
    if (IsImage(frame) && IsImage(source)) {
        // Saved now because the head assignment below may replace it, and the old record must go
        // back to where it came from.
        ZetAllocator *oldAllocator = frame->head.allocator;
        if (oldAllocator == source->head.allocator) {
            ZetYuv420ImageAssign(ImageOf(frame), ImageOf(source));
            // Assigning the head overwrites the payload with the source's pointer, so the frame's
            // own is remembered and put back; otherwise both frames would delete the same record.
            ZetYuv420Image *kept = ImageOf(frame);
            if (ZetMediaFrameBaseAssign(&frame->head, &source->head) == nullptr)
                return nullptr;
            frame->head.payload = kept;
        } else {
            // Taken from the source's allocator, to match the head after its assignment. The old
            // record is kept until that has succeeded.
            ZetYuv420Image *own = NewImage(ImageOf(source), source->head.allocator);
            if (own == nullptr)
                return nullptr;
            ZetYuv420Image *old = ImageOf(frame);
            if (ZetMediaFrameBaseAssign(&frame->head, &source->head) == nullptr) {
                DeleteImage(own, source->head.allocator);
                return nullptr;
            }
            frame->head.payload = own;
            DeleteImage(old, oldAllocator);
        }
    } else if (frame->head.format.value == source->head.format.value) {
        if (ZetMediaFrameBaseAssign(&frame->head, &source->head) == nullptr)
            return nullptr;
    } else {
        // Different formats: the destination is rebuilt as a copy.
        ZetVideoFrameDestruct(frame);
        return ZetVideoFrameConstructCopy(frame, source);
    }
    if (ZetStringAssign(&frame->name, &source->name) == nullptr)
        return nullptr;
    CopyNumbers(frame, source);
    return frame;
}

// The image goes first, because its pointer, format and allocator are all read from the head. A
// null payload means that there is no record to delete.
void ZetVideoFrameDestruct(ZetVideoFrame *frame) {
    if (IsImage(frame) && frame->head.payload != nullptr)
        DeleteImage(ImageOf(frame), frame->head.allocator);
    ZetMediaFrameBaseDestruct(&frame->head);
    ZetStringDestruct(&frame->name);
}

// For a "*420" frame this is the image record, not pixel data.
void *ZetVideoFrameGetPayload(const ZetVideoFrame *frame) { return ZetMediaFrameBaseGetPayload(&frame->head); }
