// Length counting, block buffering and padding shared by the MD5 and SHA-1
// contexts. Whole blocks are compressed straight from the caller's input; only
// a partial block is copied into the context.
#pragma once

#include "Os/ZetCryptoInternal.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

// Compresses blockCount consecutive 64-byte blocks into the state.
typedef void (*ZetHashCompressFunction)(uint32_t *state, const uint8_t *blocks, ZetSizeT blockCount);

template <class Context, ZetSizeT N>
Context *ZetHashBlockConstruct(Context *context, const uint32_t (&initialState)[N]) {
    static_assert(N == std::extent_v<decltype(Context::state)>);
    memset(context, 0, sizeof *context);
    memcpy(context->state, initialState, sizeof initialState);
    return context;
}

template <class Context>
void ZetHashBlockDestruct(Context *context) {
    ZetCryptoWipe(context, sizeof *context);
    context->buffered = -1;
}

template <class Context>
Context *ZetHashBlockAssign(Context *context, const Context *source) {
    if (context != source)
        memcpy(context, source, sizeof *context);
    return context;
}

template <class Context>
ZetBool ZetHashBlockUpdate(Context *context, const void *bytes, ZetSizeT length, ZetHashCompressFunction compress) {
    if (context->buffered < 0 || compress == nullptr)
        return ZET_FALSE;
    uint64_t bits = (uint64_t)context->lengthHigh << 32 | context->lengthLow;
    if (length > (UINT64_MAX - bits) / 8)
        return ZET_FALSE;
    bits += (uint64_t)length * 8;
    context->lengthLow = (uint32_t)bits;
    context->lengthHigh = (uint32_t)(bits >> 32);
    if (length == 0)
        return ZET_TRUE;
    auto *in = static_cast<const uint8_t *>(bytes);
    const auto buffered = (ZetSizeT)context->buffered;
    if (buffered > 0) {
        const ZetSizeT fill = 64 - buffered;
        if (length < fill) {
            memcpy(context->buffer + buffered, in, length);
            context->buffered += (int32_t)length;
            return ZET_TRUE;
        }
        memcpy(context->buffer + buffered, in, fill);
        compress(context->state, context->buffer, 1);
        in += fill;
        length -= fill;
    }
    if (length >= 64) {
        compress(context->state, in, length / 64);
        in += length & ~(ZetSizeT)63;
        length &= 63;
    }
    memcpy(context->buffer, in, length);
    context->buffered = (int32_t)length;
    return ZET_TRUE;
}

// Pads, compresses the last block(s) and writes the state words; the length and
// the digest words are big-endian for SHA-1 and little-endian for MD5.
template <bool BigEndian, class Context>
ZetBool ZetHashBlockFinal(Context *context, uint8_t *digest, ZetHashCompressFunction compress) {
    if (context->buffered < 0 || compress == nullptr)
        return ZET_FALSE;
    auto put = [](uint8_t *out, uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            out[BigEndian ? size - 1 - i : i] = (uint8_t)(value >> (8 * i));
    };
    auto used = (ZetSizeT)context->buffered;
    context->buffer[used++] = 0x80;
    if (used > 56) {
        memset(context->buffer + used, 0, 64 - used);
        compress(context->state, context->buffer, 1);
        used = 0;
    }
    memset(context->buffer + used, 0, 56 - used);
    put(context->buffer + 56, (uint64_t)context->lengthHigh << 32 | context->lengthLow, 8);
    compress(context->state, context->buffer, 1);
    for (ZetSizeT i = 0; i < ZET_COUNTOF(context->state); ++i)
        put(digest + 4 * i, context->state[i], 4);
    context->buffered = -1;
    return ZET_TRUE;
}

// True when a destroyed context left nothing behind: every byte before the
// buffered count is zero and the count is -1.
template <class Context>
ZetBool ZetHashBlockIsWiped(const Context *context) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(context);
    for (ZetSizeT i = 0; i < offsetof(Context, buffered); ++i)
        if (bytes[i] != 0)
            return ZET_FALSE;
    return context->buffered == -1;
}

// One-shot digest through a context that is wiped afterwards.
template <class Context, Context *(*Construct)(Context *), ZetBool (*Update)(Context *, const void *, ZetSizeT),
          ZetBool (*Final)(Context *, uint8_t *), void (*Destruct)(Context *)>
ZetBool ZetHashBlockDigest(const void *bytes, ZetSizeT length, uint8_t *digest) {
    Context context;
    Construct(&context);
    const ZetBool ok = Update(&context, bytes, length) && Final(&context, digest);
    Destruct(&context);
    return ok;
}
