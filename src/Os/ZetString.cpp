// ZetString. Every change funnels into Splice (replace a range by bytes that
// may lie inside the string itself) or FormattedSplice, which own the growth
// rule: a new capacity of max(2 * capacity, needed), checked against the
// allocator's maximum before allocating.
#include "Os/ZetString.h"

#include <algorithm>
#include <cstring>

#include "Os/ZetCString.h"

namespace {

// Keeps a length-counted, NUL-terminated byte string in storage from the string's own allocator.
// Constructors that copy allocate just what the text needs; later edits reuse the storage where
// they can and otherwise build the new text in a fresh block before the old one is freed. A null
// chars pointer stands for an empty string without storage and reads as kEmptyText. Edits that
// fail return null or false and leave the earlier text in place; they refuse positions past the
// end but clip counts to the text.
const char kEmptyText[1] = {'\0'};

// Lets readers treat a string without storage like any other: the result is not null and is
// terminated at index length.
inline const char *Text(const ZetString *s) { return s->chars != nullptr ? s->chars : kEmptyText; }

inline ZetBool WithinMaximum(const ZetAllocator *allocator, ZetSizeT length) {
    // The storage is length + 1 bytes, so the largest size_t can never be held.
    if (length == ZET_STRING_NPOS)
        return ZET_FALSE;
    return allocator->maximumSize == ZET_ALLOCATOR_UNLIMITED || length <= allocator->maximumSize;
}

// Doubling keeps the cost of repeated appends low: capacity 10 growing to 12 yields 20, growing to
// 35 yields 35. Past half of the size range the doubled value stops at ZET_STRING_NPOS - 1, which
// keeps capacity + 1 from wrapping to 0. The allocator's maximum caps the doubled value but not
// needed, so needed must have passed WithinMaximum beforehand.
inline ZetSizeT GrownCapacity(const ZetString *s, ZetSizeT needed) {
    ZetSizeT doubled = s->capacity > ZET_STRING_NPOS / 2 ? ZET_STRING_NPOS - 1 : 2 * s->capacity;
    if (s->allocator->maximumSize != ZET_ALLOCATOR_UNLIMITED)
        doubled = std::min<ZetSizeT>(doubled, s->allocator->maximumSize);
    return std::max(doubled, needed);
}

// Hands back capacity + 1 bytes, the allocated size with the terminator. The fields keep their old
// values, so the caller must replace chars before the string is used again.
inline void FreeStorage(ZetString *s) {
    if (s->chars != nullptr)
        ZetAllocatorDeallocate(s->allocator, s->chars, s->capacity + 1);
}

// The old block is freed first, so whatever is still needed from it must already have been copied
// into storage. The new block must hold capacity + 1 bytes and come from the string's allocator.
inline void TakeStorage(ZetString *s, char *storage, ZetSizeT capacity, ZetSizeT length) {
    FreeStorage(s);
    s->chars = storage;
    s->capacity = capacity;
    s->length = length;
    storage[length] = '\0';
}

// Without storage even length 0 does not fit, because there is no place for the terminator.
inline ZetBool Fits(const ZetString *s, ZetSizeT length) { return s->chars != nullptr && length <= s->capacity; }

// Copies exactly count bytes into fresh storage; count 0 leaves none.
ZetString *ConstructBytes(ZetString *s, const char *chars, ZetSizeT count, ZetAllocator *allocator) {
    // Set up first, so that a null return still leaves an empty string that can be destructed.
    ZetStringConstructDefault(s, allocator);
    if (count == 0)
        return s;
    if (!WithinMaximum(allocator, count))
        return nullptr;
    char *storage = static_cast<char *>(ZetAllocatorAllocate(allocator, count + 1));
    if (storage == nullptr)
        return nullptr;
    memcpy(storage, chars, count);
    TakeStorage(s, storage, count, count);
    return s;
}

// Replaces [position, position + count) by n bytes of src, or by n copies of
// fill when src is NULL. position and count are already within the text.
ZetString *Splice(ZetString *s, ZetSizeT position, ZetSizeT count, const char *src, ZetSizeT n, char fill = 0) {
    // The source may be this string's own text, as when a string is appended to itself: writing
    // starts at the old length, so the text being read stays intact.
    if (count == 0 && position == s->length && src != nullptr && s->chars != nullptr && n <= s->capacity - s->length) {
        // Appending within the storage: the common case of building a text.
        memmove(s->chars + s->length, src, n);
        s->length += n;
        s->chars[s->length] = '\0';
        return s;
    }
    // The source must miss the whole storage, terminator slot included, because memcpy does not
    // allow overlap. A source inside the storage takes the general path below.
    if (position == 0 && count == s->length && src != nullptr && s->chars != nullptr && n <= s->capacity &&
        (src + n <= s->chars || src > s->chars + s->capacity)) {
        // Assigning bytes from elsewhere within the storage.
        memcpy(s->chars, src, n);
        s->length = n;
        s->chars[n] = '\0';
        return s;
    }
    const ZetSizeT tail = s->length - position - count;
    // Tested by subtraction so that the sum below cannot wrap. Holding the result to
    // ZET_STRING_NPOS - 1 also leaves room to add the terminator to a size.
    if (n > ZET_STRING_NPOS - 1 - (s->length - count))
        return nullptr;
    const ZetSizeT newLength = s->length - count + n;
    // An empty result for a string without storage is already in place, so nothing is allocated
    // for it.
    if (newLength == 0 && s->chars == nullptr)
        return s;
    if (!Fits(s, newLength)) {
        if (!WithinMaximum(s->allocator, newLength))
            return nullptr;
        const ZetSizeT capacity = GrownCapacity(s, newLength);
        char *storage = static_cast<char *>(ZetAllocatorAllocate(s->allocator, capacity + 1));
        if (storage == nullptr)
            return nullptr;
        // src may point into the old block, so all pieces are copied out before TakeStorage frees
        // it.
        const char *old = Text(s);
        memcpy(storage, old, position);
        if (src != nullptr)
            memcpy(storage + position, src, n);
        else
            memset(storage + position, fill, n);
        memcpy(storage + position + n, old + position + count, tail);
        TakeStorage(s, storage, capacity, newLength);
        return s;
    }
    char *p = s->chars;
    if (src == nullptr) {
        // The tail moves before the fill is written, since a fill longer than the replaced range
        // would overwrite its start.
        memmove(p + position + n, p + position + count, tail);
        memset(p + position, fill, n);
    } else if (n <= count || src + n <= p || src > p + s->length) {
        // Moving the tail down (or a source outside the text) cannot disturb
        // the source before it is read.
        if (n <= count) {
            // The source goes first: it may lie in the tail, which the next move would shift away.
            // Its n bytes end at or before the start of the tail, so writing them does not damage
            // the tail.
            memmove(p + position, src, n);
            memmove(p + position + n, p + position + count, tail);
        } else {
            // The text grows here from an outside source, so the tail has to clear the gap before
            // the gap is filled.
            memmove(p + position + n, p + position + count, tail);
            memcpy(p + position, src, n);
        }
    } else {
        // The tail moves up by n - count, taking with it any part of the
        // source that lay inside it.
        const ZetSizeT shift = n - count;
        const char *tailStart = p + position + count;
        memmove(p + position + n, tailStart, tail);
        // Counts the source bytes that lay before the tail and so did not move. Inserting the
        // "bcd" of "abcdef" at position 2 gives shift 3 and before 1: b is read from its old
        // place, cd from three bytes further up, and the result is "abbcdcdef".
        const ZetSizeT before = src < tailStart ? std::min<ZetSizeT>(n, (ZetSizeT)(tailStart - src)) : 0;
        memmove(p + position, src, before);
        // When the source straddled the start of the tail, its moved rest begins exactly where the
        // gap ends, so these two ranges do not overlap.
        memcpy(p + position + before, src + before + shift, n - before);
    }
    s->length = newLength;
    p[newLength] = '\0';
    return s;
}

// Lets callers pass ZET_STRING_NPOS, or another count that is too large, to mean up to the end.
inline ZetSizeT Clip(ZetSizeT available, ZetSizeT count) { return std::min(available, count); }

// A position equal to the length is valid and turns the splice into an append. The remaining
// length is computed after the test, so the subtraction cannot wrap.
ZetString *SpliceChecked(ZetString *s, ZetSizeT position, ZetSizeT count, const char *src, ZetSizeT n) {
    if (position > s->length)
        return nullptr;
    return Splice(s, position, Clip(s->length - position, count), src, n);
}

// The source range follows the same rule as the target: a bad position fails, a long count is
// clipped. src may be s itself, since Splice copes with a source inside its own text.
ZetString *SpliceSubstring(ZetString *s, ZetSizeT position, ZetSizeT count, const ZetString *src,
                           ZetSizeT srcPosition, ZetSizeT srcCount) {
    if (srcPosition > src->length)
        return nullptr;
    return SpliceChecked(s, position, count, Text(src) + srcPosition, Clip(src->length - srcPosition, srcCount));
}

// Formats into [position, position + count). A text that ends the string is
// formatted straight into the storage when nothing before it would be lost;
// otherwise it is measured first. At most two formatting passes.
ZetString *FormattedSplice(ZetString *s, ZetSizeT position, ZetSizeT count, const char *format, va_list args) {
    if (position > s->length)
        return nullptr;
    count = Clip(s->length - position, count);
    const ZetSizeT tail = s->length - position - count;
    va_list again;
    // The first formatting pass uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    ZetString *result = nullptr;
    ZetBool done = ZET_FALSE;
    int n;
    if (tail == 0 && count == 0 && s->chars != nullptr) {
        n = ZetVSNPrintf(s->chars + position, s->capacity - position + 1, format, args);
        // The code relies on n being the full length even when the output was cut short: that is
        // how a miss is noticed and how the block for the second pass is sized.
        done = n >= 0 && (ZetSizeT)n <= s->capacity - position;
        // The failed or shortened pass may have written over the terminator, so the old text is
        // closed again at its old length.
        if (!done)
            s->chars[s->length] = '\0';
    } else {
        // Replacing text in place would lose it if formatting then failed.
        n = ZetVSNPrintf(nullptr, 0, format, args);
    }
    if (n >= 0) {
        const ZetSizeT newLength = s->length - count + (ZetSizeT)n;
        if (done) {
            s->length = newLength;
            result = s;
        } else if (n == 0) {
            // An empty result is a plain erase, which Splice does in place, or without any storage
            // when the string has none.
            result = Splice(s, position, count, kEmptyText, 0);
        } else if (tail == 0 && Fits(s, newLength)) {
            ZetVSNPrintf(s->chars + position, (ZetSizeT)n + 1, format, again);
            s->length = newLength;
            result = s;
        } else if (WithinMaximum(s->allocator, newLength)) {
            // With a tail behind the range a new block is used even if the text would fit, because
            // the formatter ends its output with a terminator that could land on the tail. Such a
            // block is sized exactly; real growth goes through GrownCapacity.
            const ZetSizeT capacity = s->capacity < newLength ? GrownCapacity(s, newLength) : newLength;
            char *storage = static_cast<char *>(ZetAllocatorAllocate(s->allocator, capacity + 1));
            if (storage != nullptr) {
                const char *old = Text(s);
                memcpy(storage, old, position);
                ZetVSNPrintf(storage + position, (ZetSizeT)n + 1, format, again);
                // The tail goes in after the formatting, so that it replaces the terminator
                // written at position + n.
                memcpy(storage + position + n, old + position + count, tail);
                TakeStorage(s, storage, capacity, newLength);
                result = s;
            }
        }
    }
    va_end(again);
    return result;
}

// A position at or past the end finds nothing, so the callers need no check of their own.
ZetSizeT FindIf(const ZetString *s, ZetSizeT position, auto &&match) {
    const char *p = Text(s);
    for (ZetSizeT i = position; i < s->length; ++i)
        if (match(p[i]))
            return i;
    return ZET_STRING_NPOS;
}

ZetSizeT FindLastIf(const ZetString *s, ZetSizeT position, auto &&match) {
    if (s->length == 0)
        return ZET_STRING_NPOS;
    const char *p = Text(s);
    // Positions past the end start at the last byte, so ZET_STRING_NPOS searches the whole text.
    // Testing i-- > 0 still visits index 0 and ends the loop before a wrapped index could be used.
    for (ZetSizeT i = std::min(position, s->length - 1) + 1; i-- > 0;)
        if (match(p[i]))
            return i;
    return ZET_STRING_NPOS;
}

// An empty set matches nothing, and memchr is then not called with a pointer that may be null.
inline bool InSet(const char *chars, ZetSizeT count, char c) { return count > 0 && memchr(chars, c, count) != nullptr; }

// When one text is a prefix of the other the length decides, so "ab" sorts before "abc". Callers
// should use just the sign of the result.
int CompareBytes(const char *a, ZetSizeT aLength, const char *b, ZetSizeT bLength) {
    const ZetSizeT common = std::min(aLength, bLength);
    const int d = common > 0 ? memcmp(a, b, common) : 0; // memcmp compares unsigned bytes
    if (d != 0)
        return d;
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

} // namespace

ZetString *ZetStringConstructDefault(ZetString *s, ZetAllocator *allocator) {
    s->allocator = allocator;
    s->chars = nullptr;
    s->length = 0;
    s->capacity = 0;
    return s;
}

ZetString *ZetStringConstructCStr(ZetString *s, const char *text, ZetAllocator *allocator) {
    return ConstructBytes(s, text, strlen(text), allocator);
}

ZetString *ZetStringConstructCStrLen(ZetString *s, const char *chars, ZetSizeT count, ZetAllocator *allocator) {
    return ConstructBytes(s, chars, count, allocator);
}

// last is one past the final byte and must not come before first, or the difference turns into a
// huge count.
ZetString *ZetStringConstructRange(ZetString *s, const char *first, const char *last, ZetAllocator *allocator) {
    return ConstructBytes(s, first, (ZetSizeT)(last - first), allocator);
}

// A position past the end is refused before s is written, so s is then still unconstructed, unlike
// after a failed allocation.
ZetString *ZetStringConstructSubstring(ZetString *s, const ZetString *src, ZetSizeT position, ZetSizeT count,
                                       ZetAllocator *allocator) {
    if (position > src->length)
        return nullptr;
    return ConstructBytes(s, Text(src) + position, Clip(src->length - position, count), allocator);
}

// The copy uses the source's allocator but has its own storage, sized to the length and without
// the source's spare capacity.
ZetString *ZetStringConstructCopy(ZetString *s, const ZetString *src) {
    return ConstructBytes(s, Text(src), src->length, src->allocator);
}

ZetString *ZetStringConstructFormatted(ZetString *s, ZetAllocator *allocator, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ZetString *result = ZetStringConstructFormattedV(s, format, args, allocator);
    va_end(args);
    return result;
}

// Measures with one pass, allocates exactly, then formats with the saved copy of the arguments. A
// formatting error or a failed allocation returns null with s empty, and an empty result takes no
// storage.
ZetString *ZetStringConstructFormattedV(ZetString *s, const char *format, va_list args, ZetAllocator *allocator) {
    ZetStringConstructDefault(s, allocator);
    va_list again;
    va_copy(again, args);
    ZetString *result = nullptr;
    const int n = ZetVSNPrintf(nullptr, 0, format, args);
    if (n == 0) {
        result = s;
    } else if (n > 0 && WithinMaximum(allocator, (ZetSizeT)n)) {
        char *storage = static_cast<char *>(ZetAllocatorAllocate(allocator, (ZetSizeT)n + 1));
        if (storage != nullptr) {
            ZetVSNPrintf(storage, (ZetSizeT)n + 1, format, again);
            TakeStorage(s, storage, (ZetSizeT)n, (ZetSizeT)n);
            result = s;
        }
    }
    va_end(again);
    return result;
}

// Takes over the buffer instead of copying it, so the buffer must come from allocator and be
// bufferSize bytes long: FreeStorage later hands back capacity + 1, the same number. One byte is
// kept for the terminator, so a 16-byte buffer holds at most 15 characters. On refusal the caller
// still owns the buffer.
ZetString *ZetStringConstructFromBuffer(ZetString *s, char *buffer, ZetSizeT length, ZetSizeT bufferSize,
                                        ZetAllocator *allocator) {
    if (buffer == nullptr || bufferSize == 0 || length >= bufferSize)
        return nullptr;
    ZetStringConstructDefault(s, allocator);
    TakeStorage(s, buffer, bufferSize - 1, length);
    return s;
}

// Clearing the fields makes a second call harmless, but it also drops the allocator, so the string
// must be constructed again before it is given new text.
void ZetStringDestruct(ZetString *s) {
    FreeStorage(s);
    s->allocator = nullptr;
    s->chars = nullptr;
    s->length = 0;
    s->capacity = 0;
}

// Copies the bytes and keeps the allocator of s. Storage that is large enough is reused, so the
// capacity does not shrink.
ZetString *ZetStringAssign(ZetString *s, const ZetString *src) {
    if (s == src)
        return s;
    return Splice(s, 0, s->length, Text(src), src->length);
}

// src may be s, which cuts a string down to a part of itself: position 2 and count 3 turn "abcdef"
// into "cde".
ZetString *ZetStringAssignSubstring(ZetString *s, const ZetString *src, ZetSizeT position, ZetSizeT count) {
    return SpliceSubstring(s, 0, s->length, src, position, count);
}

ZetString *ZetStringAssignCStr(ZetString *s, const char *text) { return Splice(s, 0, s->length, text, strlen(text)); }

ZetString *ZetStringAssignCStrLen(ZetString *s, const char *chars, ZetSizeT count) {
    return Splice(s, 0, s->length, chars, count);
}

ZetString *ZetStringAssignRange(ZetString *s, const char *first, const char *last) {
    return Splice(s, 0, s->length, first, (ZetSizeT)(last - first));
}

// c is a by-value copy, so its address serves as a one-byte source that lies outside the text.
ZetString *ZetStringAssignChar(ZetString *s, char c) { return Splice(s, 0, s->length, &c, 1); }

ZetString *ZetStringAssignFormatted(ZetString *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ZetString *result = FormattedSplice(s, 0, s->length, format, args);
    va_end(args);
    return result;
}

ZetString *ZetStringAssignFormattedV(ZetString *s, const char *format, va_list args) {
    return FormattedSplice(s, 0, s->length, format, args);
}

ZetString *ZetStringAppend(ZetString *s, const ZetString *src) {
    return Splice(s, s->length, 0, Text(src), src->length);
}

ZetString *ZetStringAppendSubstring(ZetString *s, const ZetString *src, ZetSizeT position, ZetSizeT count) {
    return SpliceSubstring(s, s->length, 0, src, position, count);
}

// text may point into s, because its length is taken before Splice moves anything.
ZetString *ZetStringAppendCStr(ZetString *s, const char *text) { return Splice(s, s->length, 0, text, strlen(text)); }

ZetString *ZetStringAppendCStrLen(ZetString *s, const char *chars, ZetSizeT count) {
    return Splice(s, s->length, 0, chars, count);
}

ZetString *ZetStringAppendRange(ZetString *s, const char *first, const char *last) {
    return Splice(s, s->length, 0, first, (ZetSizeT)(last - first));
}

ZetString *ZetStringAppendChar(ZetString *s, char c) { return Splice(s, s->length, 0, &c, 1); }

// The null source tells Splice to write count copies of c instead of copying bytes.
ZetString *ZetStringAppendChars(ZetString *s, ZetSizeT count, char c) {
    if (count == 0)
        return s;
    return Splice(s, s->length, 0, nullptr, count, c);
}

ZetString *ZetStringAppendFormatted(ZetString *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ZetString *result = FormattedSplice(s, s->length, 0, format, args);
    va_end(args);
    return result;
}

ZetString *ZetStringAppendFormattedV(ZetString *s, const char *format, va_list args) {
    return FormattedSplice(s, s->length, 0, format, args);
}

ZetString *ZetStringInsert(ZetString *s, ZetSizeT position, const ZetString *src) {
    return SpliceChecked(s, position, 0, Text(src), src->length);
}

ZetString *ZetStringInsertSubstring(ZetString *s, ZetSizeT position, const ZetString *src, ZetSizeT srcPosition,
                                    ZetSizeT count) {
    return SpliceSubstring(s, position, 0, src, srcPosition, count);
}

ZetString *ZetStringInsertCStr(ZetString *s, ZetSizeT position, const char *text) {
    return SpliceChecked(s, position, 0, text, strlen(text));
}

ZetString *ZetStringInsertCStrLen(ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count) {
    return SpliceChecked(s, position, 0, chars, count);
}

ZetString *ZetStringInsertFormatted(ZetString *s, ZetSizeT position, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ZetString *result = FormattedSplice(s, position, 0, format, args);
    va_end(args);
    return result;
}

ZetString *ZetStringInsertFormattedV(ZetString *s, ZetSizeT position, const char *format, va_list args) {
    return FormattedSplice(s, position, 0, format, args);
}

// at must point into the current text or at its end. It becomes an index because the insert may
// move the storage; the result is worked out from the block in use afterwards, and older pointers
// into the text may no longer be valid.
char *ZetStringInsertCharAt(ZetString *s, const char *at, char c) {
    const ZetSizeT position = (ZetSizeT)(at - Text(s));
    if (SpliceChecked(s, position, 0, &c, 1) == nullptr)
        return nullptr;
    return s->chars + position;
}

// Reports just success, so a caller that keeps pointers into the text must fetch them again
// afterwards.
ZetBool ZetStringInsertRangeAt(ZetString *s, const char *at, const char *first, const char *last) {
    return SpliceChecked(s, (ZetSizeT)(at - Text(s)), 0, first, (ZetSizeT)(last - first)) != nullptr;
}

ZetString *ZetStringReplace(ZetString *s, ZetSizeT position, ZetSizeT count, const ZetString *src) {
    return SpliceChecked(s, position, count, Text(src), src->length);
}

ZetString *ZetStringReplaceSubstring(ZetString *s, ZetSizeT position, ZetSizeT count, const ZetString *src,
                                     ZetSizeT srcPosition, ZetSizeT srcCount) {
    return SpliceSubstring(s, position, count, src, srcPosition, srcCount);
}

ZetString *ZetStringReplaceCStr(ZetString *s, ZetSizeT position, ZetSizeT count, const char *text) {
    return SpliceChecked(s, position, count, text, strlen(text));
}

ZetString *ZetStringReplaceCStrLen(ZetString *s, ZetSizeT position, ZetSizeT count, const char *chars,
                                   ZetSizeT srcCount) {
    return SpliceChecked(s, position, count, chars, srcCount);
}

ZetString *ZetStringReplaceFormatted(ZetString *s, ZetSizeT position, ZetSizeT count, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ZetString *result = FormattedSplice(s, position, count, format, args);
    va_end(args);
    return result;
}

ZetString *ZetStringReplaceFormattedV(ZetString *s, ZetSizeT position, ZetSizeT count, const char *format,
                                      va_list args) {
    return FormattedSplice(s, position, count, format, args);
}

// Both ranges are half-open. first and last must come from the current text of s, and the source
// range may lie in that text as well.
ZetString *ZetStringReplaceRange(ZetString *s, const char *first, const char *last, const char *srcFirst,
                                 const char *srcLast) {
    const char *text = Text(s);
    return SpliceChecked(s, (ZetSizeT)(first - text), (ZetSizeT)(last - first), srcFirst,
                         (ZetSizeT)(srcLast - srcFirst));
}

// The shorter text fits the storage the string already has, so this allocates nothing and fails
// only for a position past the end.
ZetString *ZetStringErase(ZetString *s, ZetSizeT position, ZetSizeT count) {
    return SpliceChecked(s, position, count, kEmptyText, 0);
}

char *ZetStringEraseRange(ZetString *s, const char *first, const char *last) {
    const char *text = Text(s);
    if (SpliceChecked(s, (ZetSizeT)(first - text), (ZetSizeT)(last - first), kEmptyText, 0) == nullptr)
        return nullptr;
    // Erasing leaves the storage where it is, so first is still valid and now names the byte that
    // followed the range, or the terminator.
    return const_cast<char *>(first);
}

// With at on the terminator the count of 1 is clipped to 0 and nothing is removed.
char *ZetStringEraseChar(ZetString *s, const char *at) { return ZetStringEraseRange(s, at, at + 1); }

// Keeps the storage for reuse; a ZetStringReserve to 0 afterwards gives it back.
void ZetStringClear(ZetString *s) {
    s->length = 0;
    if (s->chars != nullptr)
        s->chars[0] = '\0';
}

ZetBool ZetStringResize(ZetString *s, ZetSizeT length, char fill) {
    if (length <= s->length) {
        // Without storage the length is already 0, so there is nothing to cut.
        if (s->chars != nullptr) {
            s->length = length;
            s->chars[length] = '\0';
        }
        return ZET_TRUE;
    }
    return ZetStringAppendChars(s, length - s->length, fill) != nullptr;
}

ZetBool ZetStringReserve(ZetString *s, ZetSizeT capacity) {
    // The target does not go below the length, so a small request trims the storage and keeps the
    // text: with length 10 and capacity 100, asking for 0 leaves capacity 10.
    ZetSizeT target = std::max(capacity, s->length);
    if (target == 0) {
        FreeStorage(s);
        s->chars = nullptr;
        s->capacity = 0;
        return ZET_TRUE;
    }
    if (!WithinMaximum(s->allocator, target))
        return ZET_FALSE;
    if (target > s->length && target < 2 * s->length)
        target = 2 * s->length;
    char *storage = static_cast<char *>(ZetAllocatorAllocate(s->allocator, target + 1));
    if (storage == nullptr)
        return ZET_FALSE;
    memcpy(storage, Text(s), s->length);
    TakeStorage(s, storage, target, s->length);
    return ZET_TRUE;
}

// Takes in bytes that already stand behind the text in the spare capacity. It writes nothing but
// the terminator and refuses to go past the capacity, so it does not allocate.
ZetString *ZetStringAddLength(ZetString *s, ZetSizeT delta) {
    if (s->chars == nullptr || delta > s->capacity - s->length)
        return nullptr;
    s->length += delta;
    s->chars[s->length] = '\0';
    return s;
}

// Exchanges whole records, allocator included, so each block stays paired with the allocator that
// has to free it. Nothing is allocated, so this cannot fail.
ZetBool ZetStringSwap(ZetString *a, ZetString *b) {
    std::swap(*a, *b);
    return ZET_TRUE;
}

ZetSizeT ZetStringLength(const ZetString *s) { return s->length; }

const char *ZetStringCStr(const ZetString *s) { return Text(s); }

// An index equal to the length is allowed and gives the terminator.
const char *ZetStringCStrAt(const ZetString *s, ZetSizeT index) {
    return index <= s->length ? Text(s) + index : nullptr;
}

ZetBool ZetStringEqual(const ZetString *a, const ZetString *b) {
    return ZetStringEqualCStrLen(a, Text(b), b->length);
}

ZetBool ZetStringEqualCStr(const ZetString *s, const char *text) {
    return ZetStringEqualCStrLen(s, text, strlen(text));
}

// The length is compared first, so NUL bytes inside the text count like others and memcmp stays
// within both texts.
ZetBool ZetStringEqualCStrLen(const ZetString *s, const char *chars, ZetSizeT count) {
    return s->length == count && (count == 0 || memcmp(Text(s), chars, count) == 0);
}

int ZetStringCompare(const ZetString *a, const ZetString *b) {
    return CompareBytes(Text(a), a->length, Text(b), b->length);
}

int ZetStringCompareCStr(const ZetString *s, const char *text) {
    return CompareBytes(Text(s), s->length, text, strlen(text));
}

int ZetStringCompareCStrLen(const ZetString *s, const char *chars, ZetSizeT count) {
    return CompareBytes(Text(s), s->length, chars, count);
}

// Multiplies by 33 and adds the next byte, wrapping modulo 2^32: "ab" gives 33 * 97 + 98 = 3299,
// and an empty string gives 0.
uint32_t ZetStringHash(const ZetString *s) {
    const char *p = Text(s);
    uint32_t h = 0;
    // The cast through signed char fixes the sign extension, so byte 0xFF adds 0xFFFFFFFF even on
    // platforms where plain char is unsigned.
    for (ZetSizeT i = 0; i < s->length; ++i)
        h = 33u * h + (uint32_t)(int32_t)(signed char)p[i];
    return h;
}

ZetSizeT ZetStringFindChar(const ZetString *s, ZetSizeT position, char c) {
    return FindIf(s, position, [c](char x) { return x == c; });
}

ZetSizeT ZetStringFindFirstOf(const ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count) {
    return FindIf(s, position, [=](char x) { return InSet(chars, count, x); });
}

ZetSizeT ZetStringFindFirstOfString(const ZetString *s, ZetSizeT position, const ZetString *set) {
    return ZetStringFindFirstOf(s, position, Text(set), set->length);
}

// An empty set excludes no byte, so the search then stops at position itself if that lies within
// the text.
ZetSizeT ZetStringFindFirstNotOf(const ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count) {
    return FindIf(s, position, [=](char x) { return !InSet(chars, count, x); });
}

ZetSizeT ZetStringFindFirstNotOfString(const ZetString *s, ZetSizeT position, const ZetString *set) {
    return ZetStringFindFirstNotOf(s, position, Text(set), set->length);
}

ZetSizeT ZetStringFindFirstNotOfChar(const ZetString *s, ZetSizeT position, char c) {
    return FindIf(s, position, [c](char x) { return x != c; });
}

// Searches backwards and includes the byte at position; ZET_STRING_NPOS starts at the end of the
// text.
ZetSizeT ZetStringFindLastOf(const ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count) {
    return FindLastIf(s, position, [=](char x) { return InSet(chars, count, x); });
}

ZetSizeT ZetStringRFindChar(const ZetString *s, ZetSizeT position, char c) {
    return FindLastIf(s, position, [c](char x) { return x == c; });
}

ZetBool ZetVersionFormatString(uint32_t version, ZetString *out) {
    return ZetStringAssignFormatted(out, "%u.%u.%u.%u", (unsigned)(version >> 24), (unsigned)((version >> 16) & 0xFF),
                                    (unsigned)((version >> 8) & 0xFF), (unsigned)(version & 0xFF)) != nullptr;
}
