// CAVLC macroblock parsing. The code tables are the standard's, turned into
// lookup tables at compile time: coeff_token by leading zeros then three
// bits, total_zeros and run_before by their peeked bits.
#include "h264/ZetH264Cavlc.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "h264/ZetH264SyntaxInternal.h"

namespace {

// coeff_token: length and code per 4 x TotalCoeff + TrailingOnes, for the
// columns 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8, then nC = -1.
constexpr uint8_t kTokenLength[3][68] = {
    {1,  0,  0,  0,  6,  2,  0,  0,  8,  6,  3,  0,  9,  8,  7,  5,  10, 9,  8,  6,  11, 10, 9,
     7,  13, 11, 10, 8,  13, 13, 11, 9,  13, 13, 13, 10, 14, 14, 13, 11, 14, 14, 14, 13, 15, 15,
     14, 14, 15, 15, 15, 14, 16, 15, 15, 15, 16, 16, 16, 15, 16, 16, 16, 16, 16, 16, 16, 16},
    {2,  0,  0,  0,  6,  2,  0,  0,  6,  5,  3,  0,  7,  6,  6,  4,  8,  6,  6,  4,  8,  7,  7,
     5,  9,  8,  8,  6,  11, 9,  9,  6,  11, 11, 11, 7,  12, 11, 11, 9,  12, 12, 12, 11, 12, 12,
     12, 11, 13, 13, 13, 12, 13, 13, 13, 13, 13, 14, 13, 13, 14, 14, 14, 13, 14, 14, 14, 14},
    {4, 0, 0, 0, 6, 4, 0, 0, 6, 5, 4, 0, 6, 5, 5, 4,  7, 5,  5,  4,  7,  5,  5,  4,  7,  6,  6,  4, 7,
     6, 6, 4, 8, 7, 7, 5, 8, 8, 7, 6, 9, 8, 8, 7, 9, 9, 8, 8, 9, 9, 9, 8, 10, 9, 9, 9, 10, 10, 10, 10, 10,
     10, 10, 10, 10, 10, 10, 10},
};
constexpr uint8_t kTokenCode[3][68] = {
    {1,  0, 0, 0, 5,  1,  0,  0, 7,  4,  1, 0,  7,  6,  5,  3,  7,  6,  5, 3, 7,  6,  5,
     4,  15, 6, 5, 4,  11, 14, 5, 4,  8,  10, 13, 4,  15, 14, 9,  4,  11, 10, 13, 12, 15, 14,
     9,  12, 11, 10, 13, 8, 15, 1,  9, 12, 11, 14, 13, 8, 7, 10, 9, 12, 4, 6, 5, 8},
    {3,  0,  0, 0, 11, 2,  0,  0, 7,  7,  3,  0,  7,  10, 9,  5,  7,  6,  5,  4,  4,  6,  5,
     6,  7,  6, 5, 8,  15, 6,  5, 4,  11, 14, 13, 4,  15, 10, 9,  4,  11, 14, 13, 12, 8,  10,
     9,  8,  15, 14, 13, 12, 11, 10, 9, 12, 7, 11, 6, 8, 9, 8, 10, 1, 7, 6, 5, 4},
    {15, 0,  0,  0,  15, 14, 0,  0,  11, 15, 13, 0,  8,  12, 14, 12, 15, 10, 11, 11, 11, 8,  9,
     10, 9,  14, 13, 9,  8,  10, 9,  8,  15, 14, 13, 13, 11, 14, 10, 12, 15, 10, 13, 12, 11, 14,
     9,  12, 8,  10, 13, 8,  13, 7,  9,  12, 9,  12, 11, 10, 5,  8,  7,  6,  1,  4,  3,  2},
};
constexpr uint8_t kChromaDcTokenLength[20] = {2, 0, 0, 0, 6, 1, 0, 0, 6, 6, 3, 0, 6, 7, 7, 6, 6, 8, 8, 7};
constexpr uint8_t kChromaDcTokenCode[20] = {1, 0, 0, 0, 7, 1, 0, 0, 4, 6, 1, 0, 3, 3, 2, 5, 2, 3, 2, 0};

// total_zeros per TotalCoeff 1..15 (4x4 blocks) and 1..3 (chroma DC), by value.
constexpr uint8_t kTotalZerosLength[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9}, {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},       {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},             {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},                   {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},                         {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},                               {4, 4, 2, 1, 3},
    {3, 3, 1, 2},                                     {2, 2, 1},
    {1, 1},
};
constexpr uint8_t kTotalZerosCode[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1}, {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},       {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},             {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},                   {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},                         {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},                               {0, 1, 1, 1, 1},
    {0, 1, 1, 1},                                     {0, 1, 1},
    {0, 1},
};
constexpr uint8_t kChromaDcTotalZerosLength[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
constexpr uint8_t kChromaDcTotalZerosCode[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};

// run_before per zerosLeft 1..6 and above 6 (runs 0..6 of the last row; longer
// runs are leading zeros read one by one).
constexpr uint8_t kRunLength[7][7] = {{1, 1},          {1, 2, 2},          {2, 2, 2, 2},         {2, 2, 2, 3, 3},
                                      {2, 2, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3, 3}};
constexpr uint8_t kRunCode[7][7] = {{1, 0},          {1, 1, 0},          {3, 2, 1, 0},         {3, 2, 1, 1, 0},
                                    {3, 2, 3, 2, 1, 0}, {3, 0, 1, 3, 2, 5, 4}, {7, 6, 5, 4, 3, 2, 1}};

struct Token {
    uint8_t totalCoeff;
    uint8_t trailingOnes;
    uint8_t length; // 0: no code
    uint8_t unused;
};

// coeff_token by the number of leading zeros, then the three bits after the
// first 1 (every code has at most three). A pattern of allZeros.length zeros
// is what the standard leaves unassigned (or, for chroma DC, the code 0000000).
struct TokenTable {
    Token rows[17][8];
    Token allZeros;
    uint32_t width; // bits peeked
};

constexpr uint32_t H264CavlcBitLength(uint32_t v) {
    uint32_t n = 0;
    for (; v != 0; v >>= 1)
        ++n;
    return n;
}

constexpr TokenTable BuildTokenTable(const uint8_t *length, const uint8_t *code, uint32_t count, Token allZeros,
                                     uint32_t width) {
    TokenTable t{};
    t.allZeros = allZeros;
    t.width = width;
    for (uint32_t i = 0; i < count; ++i) {
        if (length[i] == 0 || code[i] == 0)
            continue;
        const uint32_t significant = H264CavlcBitLength(code[i]);
        const uint32_t suffixBits = significant - 1;
        const uint32_t suffix = code[i] & ((1u << suffixBits) - 1);
        for (uint32_t j = 0; j < (1u << (3 - suffixBits)); ++j)
            t.rows[length[i] - significant][(suffix << (3 - suffixBits)) | j] =
                Token{(uint8_t)(i / 4), (uint8_t)(i % 4), length[i], 0};
    }
    return t;
}

// Classes 0, 1, 2 and chroma DC.
constexpr TokenTable kTokenTables[4] = {
    BuildTokenTable(kTokenLength[0], kTokenCode[0], 68, {13, 1, 15, 0}, 16),
    BuildTokenTable(kTokenLength[1], kTokenCode[1], 68, {15, 3, 13, 0}, 14),
    BuildTokenTable(kTokenLength[2], kTokenCode[2], 68, {16, 0, 10, 0}, 10),
    BuildTokenTable(kChromaDcTokenLength, kChromaDcTokenCode, 20, {4, 3, 7, 0}, 8),
};

// Variable-length codes looked up on W peeked bits: length << 8 | value, 0 for no code.
template <uint32_t W> using CodeTable = std::array<uint16_t, 1u << W>;

template <uint32_t W> constexpr CodeTable<W> BuildCodeTable(const uint8_t *length, const uint8_t *code, uint32_t count) {
    CodeTable<W> t{};
    for (uint32_t v = 0; v < count; ++v) {
        if (length[v] == 0 || length[v] > W)
            continue;
        for (uint32_t j = 0; j < (1u << (W - length[v])); ++j)
            t[(code[v] << (W - length[v])) | j] = (uint16_t)(length[v] << 8 | v);
    }
    return t;
}

template <uint32_t W, size_t Rows, size_t Columns>
constexpr std::array<CodeTable<W>, Rows> BuildCodeTables(const uint8_t (&length)[Rows][Columns],
                                                         const uint8_t (&code)[Rows][Columns]) {
    std::array<CodeTable<W>, Rows> tables{};
    for (size_t r = 0; r < Rows; ++r)
        tables[r] = BuildCodeTable<W>(length[r], code[r], (uint32_t)Columns);
    return tables;
}

// Only TotalCoeff 1 has codes beyond six bits: the other rows take 64 entries, not 512.
constexpr auto kTotalZerosFirst = BuildCodeTable<9>(kTotalZerosLength[0], kTotalZerosCode[0], 16);
constexpr auto kTotalZerosTables = BuildCodeTables<6>(kTotalZerosLength, kTotalZerosCode);
constexpr auto kChromaDcTotalZerosTables = BuildCodeTables<3>(kChromaDcTotalZerosLength, kChromaDcTotalZerosCode);
constexpr auto kRunTables = BuildCodeTables<3>(kRunLength, kRunCode);

using namespace zet_h264_syntax;

constexpr uint8_t kH264CavlcLeft = ZET_H264_NEIGHBOUR_LEFT, kH264CavlcTop = ZET_H264_NEIGHBOUR_TOP;

// Two bit readers for the residual block: the stream's own, which reads zeros
// past the end, and a local cursor for blocks far enough from the end that
// no read can pass it (the common case: no bounds test, no stream update
// per code).
struct StreamBits {
    ZetBitstream *s;
    uint32_t Peek(uint32_t n) const { return ZetH264BitReaderPeekBits(s, n); } // n 1..32
    void Skip(uint32_t n) { Bits(s, n); }
    uint32_t Read(uint32_t n) { return Bits(s, n); }
    uint32_t Position() const { return s->bitPosition; }
};

struct LocalBits {
    const uint8_t *data;
    uint32_t position;
    uint32_t Peek(uint32_t n) const { // n 1..32
        uint64_t word;
        memcpy(&word, data + (position >> 3), sizeof word);
        return (uint32_t)((__builtin_bswap64(word) << (position & 7)) >> (64 - n));
    }
    void Skip(uint32_t n) { position += n; }
    uint32_t Read(uint32_t n) {
        const uint32_t value = n > 0 ? Peek(n) : 0;
        position += n;
        return value;
    }
    uint32_t Position() const { return position; }
};

// The longest residual block: coeff_token, 16 levels of at most 60 bits, total_zeros and runs.
constexpr uint32_t kLongestBlockBytes = 160;

inline bool LocalBitsFit(const ZetBitstream *s) {
    return std::endian::native == std::endian::little && (uint64_t)s->byteIndex + kLongestBlockBytes + 8 <= s->length;
}

// Looks a code up on peeked bits and consumes it; -1 when none matches.
template <uint32_t W, class Reader> int32_t ReadCode(Reader &r, const CodeTable<W> &table) {
    const uint16_t entry = table[r.Peek(W)];
    if (entry == 0)
        return -1;
    r.Skip(entry >> 8);
    return entry & 0xFF;
}

// run_before from the top 11 bits of `bits` (every code fits): length << 8 | run, 0 for none.
inline uint32_t DecodeRunBefore(uint32_t bits, uint32_t zerosLeft) {
    if (zerosLeft <= 6)
        return kRunTables[zerosLeft - 1][bits >> 29];
    if (bits >> 29 != 0)
        return kRunTables[6][bits >> 29];
    // Runs 7..14: 000 then one zero per run above 7, then a 1.
    const uint32_t head = bits >> 21;
    if (head == 0)
        return 0;
    const uint32_t zeros = (uint32_t)__builtin_clz(head) - 21;
    return (zeros + 1) << 8 | (zeros + 4);
}

// The coeff_token at the top of 32 peeked bits; length 0 when none matches.
inline Token DecodeCoeffToken(uint32_t tokenClass, uint32_t head) {
    if (tokenClass == ZET_H264_COEFF_TOKEN_NC8) {
        // Six fixed bits: TotalCoeff - 1 and TrailingOnes; 000011 is no coefficient.
        const uint32_t code = head >> 26;
        const uint32_t total = (code >> 2) + 1, ones = code & 3;
        return code == 3 || ones > total ? Token{0, 0, 6, 0} : Token{(uint8_t)total, (uint8_t)ones, 6, 0};
    }
    // One peek serves both steps: every row holds at most 16 - 4 leading zeros.
    const TokenTable &table = kTokenTables[tokenClass == ZET_H264_COEFF_TOKEN_CHROMA_DC ? 3 : tokenClass];
    const uint32_t zeros = head == 0 ? 32 : (uint32_t)__builtin_clz(head);
    return zeros >= table.allZeros.length ? table.allZeros : table.rows[zeros][(head >> (28 - zeros)) & 7];
}

template <class Reader>
uint32_t ReadCoeffToken(uint32_t tokenClass, Reader &r, uint8_t *totalCoeff, uint8_t *trailingOnes) {
    const Token token = DecodeCoeffToken(tokenClass, r.Peek(32));
    if (token.length == 0)
        return 0;
    r.Skip(token.length);
    *totalCoeff = token.totalCoeff;
    *trailingOnes = token.trailingOnes;
    return token.length;
}

// Scan position to (y << 4 | x) of the 2x2 chroma DC block.
constexpr std::array<uint8_t, 4> kH264CavlcChromaDcScan = {0x00, 0x01, 0x10, 0x11};

template <class Reader>
[[gnu::always_inline]] inline uint32_t ReadResidualBlock(Reader &r, int16_t *array, int32_t stride, uint32_t startIdx,
                                                         uint32_t endIdx, uint32_t tokenClass, uint8_t *totalCoeff,
                                                         ZetBool interleave, uint32_t subBlock) {
    const uint32_t start = r.Position();
    const uint32_t maxNumCoeff = endIdx - startIdx + 1;
    // The token is at most 16 bits: the same peek holds the trailing ones' signs.
    const uint32_t head = r.Peek(32);
    const Token token = DecodeCoeffToken(tokenClass, head);
    if (token.length == 0)
        return 0;
    *totalCoeff = token.totalCoeff;
    const uint32_t total = token.totalCoeff > maxNumCoeff ? maxNumCoeff : token.totalCoeff;
    const uint32_t trailingOnes = token.trailingOnes > total ? total : token.trailingOnes;
    // Sign bits first to last, 1 for -1; the three are set whether or not
    // they are trailing ones (the level loop overwrites the others).
    const uint32_t signs = head << token.length;
    int32_t levels[16];
    levels[0] = 1 - 2 * (int32_t)(signs >> 31);
    levels[1] = 1 - 2 * (int32_t)((signs >> 30) & 1);
    levels[2] = 1 - 2 * (int32_t)((signs >> 29) & 1);
    r.Skip(token.length + trailingOnes);
    if (total == 0)
        return r.Position() - start;
    uint32_t suffixLength = total > 10 && trailingOnes < 3 ? 1 : 0;
    // The first level after fewer than three trailing ones cannot be +-1: its code starts at 2.
    uint32_t firstBias = trailingOnes < 3 ? 2 : 0;
    for (uint32_t i = trailingOnes; i < total; ++i) {
        const uint32_t head = r.Peek(32);
        if (head == 0)
            return 0;
        const uint32_t prefix = (uint32_t)__builtin_clz(head);
        // Below 2^30 even for the longest escape, so 32 bits hold it.
        uint32_t levelCode;
        if (prefix < 15) {
            // The common codes: the prefix, its 1 and the suffix all lie in the peeked bits.
            const uint32_t suffixSize = prefix == 14 && suffixLength == 0 ? 4 : suffixLength;
            levelCode = (prefix << suffixLength) + (suffixSize > 0 ? (head << (prefix + 1)) >> (32 - suffixSize) : 0);
            r.Skip(prefix + 1 + suffixSize);
        } else {
            // Escapes: a suffix of prefix - 3 bits.
            r.Skip(prefix + 1);
            levelCode = (15u << suffixLength) + r.Read(prefix - 3);
            if (suffixLength == 0)
                levelCode += 15;
            if (prefix >= 16)
                levelCode += (1u << (prefix - 3)) - 4096;
        }
        levelCode += firstBias;
        firstBias = 0;
        // Even codes are positive: |level| = (levelCode + 2) / 2 either way.
        const int32_t magnitude = (int32_t)((levelCode + 2) >> 1), negative = -(int32_t)(levelCode & 1);
        levels[i] = (magnitude ^ negative) - negative;
        if (suffixLength == 0)
            suffixLength = 1;
        // |level| > 3 << (suffixLength - 1), told on the code.
        if (levelCode >= (3u << suffixLength) && suffixLength < 6)
            ++suffixLength;
    }

    uint32_t totalZeros = 0;
    if (total < maxNumCoeff) {
        const int32_t code = endIdx == 3 ? ReadCode<3>(r, kChromaDcTotalZerosTables[total - 1])
                           : total == 1 ? ReadCode<9>(r, kTotalZerosFirst)
                                        : ReadCode<6>(r, kTotalZerosTables[total - 1]);
        if (code < 0)
            return 0;
        totalZeros = (uint32_t)code;
    }
    // More zeros than the block has room for would wrap levels onto other positions.
    if (total + totalZeros > maxNumCoeff)
        return 0;
    // Runs until the zeros are used up; the levels after that are adjacent.
    // One peek serves the runs while 11 bits of it are left.
    uint32_t runs[16];
    uint32_t zerosLeft = totalZeros, withRun = 0, used = 0;
    uint32_t window = zerosLeft > 0 && total > 1 ? r.Peek(32) : 0;
    for (; withRun + 1 < total && zerosLeft > 0; ++withRun) {
        if (used > 32 - 11) {
            r.Skip(used);
            window = r.Peek(32);
            used = 0;
        }
        const uint32_t entry = DecodeRunBefore(window << used, zerosLeft);
        // A refused run leaves the position after the runs before it, or after its own code when it is too long.
        if (entry == 0) {
            r.Skip(used);
            return 0;
        }
        used += entry >> 8;
        const uint32_t run = entry & 0xFF;
        if (run > zerosLeft) {
            r.Skip(used);
            return 0;
        }
        runs[withRun] = run;
        zerosLeft -= run;
    }
    r.Skip(used);
    // The first level read is the last in scan order; the block is read whole before any is placed.
    const auto placeAll = [&](auto place) {
        uint32_t position = startIdx + total + totalZeros - 1, i = 0;
        for (; i < withRun; ++i) {
            place(position, levels[i]);
            position -= 1 + runs[i];
        }
        for (; i < total; ++i, --position)
            place(position, levels[i]);
    };
    if (interleave) {
        placeAll([&](uint32_t position, int32_t level) {
            PlaceLevel(array, stride, 4 * position + subBlock, Scan::ZigZag8x8, (int16_t)level);
        });
    } else {
        const uint8_t *scan = endIdx == 3 ? kH264CavlcChromaDcScan.data() : kZigZag4x4.data();
        placeAll([&](uint32_t position, int32_t level) {
            const uint32_t xy = scan[position & 15];
            array[(int32_t)(xy >> 4) * stride + (int32_t)(xy & 15)] = (int16_t)level;
        });
    }
    return r.Position() - start;
}

} // namespace

const uint8_t (&kZetH264CoeffTokenLength)[3][68] = kTokenLength;
const uint8_t (&kZetH264CoeffTokenCode)[3][68] = kTokenCode;
const uint8_t (&kZetH264ChromaDcCoeffTokenLength)[20] = kChromaDcTokenLength;
const uint8_t (&kZetH264ChromaDcCoeffTokenCode)[20] = kChromaDcTokenCode;
const uint8_t (&kZetH264TotalZerosLength)[15][16] = kTotalZerosLength;
const uint8_t (&kZetH264TotalZerosCode)[15][16] = kTotalZerosCode;
const uint8_t (&kZetH264ChromaDcTotalZerosLength)[3][4] = kChromaDcTotalZerosLength;
const uint8_t (&kZetH264ChromaDcTotalZerosCode)[3][4] = kChromaDcTotalZerosCode;
const uint8_t (&kZetH264RunBeforeLength)[7][7] = kRunLength;
const uint8_t (&kZetH264RunBeforeCode)[7][7] = kRunCode;

uint32_t ZetH264BitReaderGetTe(ZetBitstream *stream, uint32_t range, uint32_t *value) {
    if (range > 1)
        return ZetH264BitReaderGetUe32(stream, value);
    *value = 1 - Bits(stream, 1);
    return 1;
}

uint32_t ZetH264CavlcReadCoeffToken(uint32_t tokenClass, ZetBitstream *stream, uint8_t *totalCoeff,
                                    uint8_t *trailingOnes) {
    StreamBits r{stream};
    return ReadCoeffToken(tokenClass, r, totalCoeff, trailingOnes);
}

uint32_t ZetH264CavlcReadResidualBlock(ZetBitstream *stream, int16_t *array, int32_t stride, uint32_t startIdx,
                                       uint32_t endIdx, uint32_t tokenClass, uint8_t *totalCoeff, ZetBool interleave,
                                       uint32_t subBlock) {
    if (!LocalBitsFit(stream)) {
        StreamBits r{stream};
        return ReadResidualBlock(r, array, stride, startIdx, endIdx, tokenClass, totalCoeff, interleave, subBlock);
    }
    LocalBits r{stream->data, stream->bitPosition};
    const uint32_t bits =
        ReadResidualBlock(r, array, stride, startIdx, endIdx, tokenClass, totalCoeff, interleave, subBlock);
    // The stream ends where its own reader would have left it, refused blocks included.
    ZetH264BitReaderAdvance(stream, r.Position() - stream->bitPosition);
    return bits;
}

namespace {

// The counts around a macroblock's blocks for their coeff_token classes: a
// (size + 1)-square grid in raster order whose first row and column hold the
// upper and left neighbours' counts (kH264CavlcNoCount where unavailable),
// the rest the macroblock's own as they are read.
constexpr uint8_t kH264CavlcNoCount = 0xFF;

inline uint32_t H264CavlcTokenClass(uint32_t a, uint32_t b) {
    const bool hasA = a != kH264CavlcNoCount, hasB = b != kH264CavlcNoCount;
    const uint32_t nC = hasA && hasB ? (a + b + 1) >> 1 : hasA ? a : hasB ? b : 0;
    return ZetH264CavlcTokenClassOf(nC);
}

// The blocks of one macroblock in stream order, each through read(array,
// stride, startIdx, endIdx, class, &total, interleave, subBlock).
template <class Read> [[gnu::always_inline]] inline bool ReadMbBlocks(const ZetH264CavlcMbResidual &m, Read read) {
    ZetH264MbData *mb = m.mb;
    const ZetH264MbData *left = m.left, *top = m.top;
    // An I_PCM neighbour counts 16 in every block.
    const auto count = [](const ZetH264MbData *r, const uint8_t *counts, uint32_t block) -> uint8_t {
        return r == nullptr ? kH264CavlcNoCount : r->kind == ZET_H264_MB_I_PCM ? 16 : counts[block];
    };
    // Luma: the neighbours' right column and bottom row (blocks 5, 7, 13, 15 and 10, 11, 14, 15).
    uint8_t luma[25] = {};
    for (uint32_t k = 0; k < 4; ++k) {
        constexpr uint8_t kRightColumn[4] = {5, 7, 13, 15}, kBottomRow[4] = {10, 11, 14, 15};
        luma[5 * (k + 1)] = count(left, left ? left->totalCoeffLuma : nullptr, kRightColumn[k]);
        luma[k + 1] = count(top, top ? top->totalCoeffLuma : nullptr, kBottomRow[k]);
    }
    uint8_t total;
    if (m.intra16x16 && !read(m.lumaDc, 4, 0, 15, H264CavlcTokenClass(luma[5], luma[1]), &total, false, 0))
        return false;
    const uint32_t startIdx = m.intra16x16 ? 1 : 0;
    const bool transform8x8 = mb->transformSize8x8Flag != 0;
    for (uint32_t q = 0; q < 4; ++q) {
        const bool coded = (m.cbpLuma >> q & 1) != 0;
        uint32_t sum = 0;
        for (uint32_t sub = 0; sub < 4; ++sub) {
            const uint32_t block = 4 * q + sub;
            const uint32_t x = 2 * (q & 1) + (sub & 1), y = 2 * (q >> 1) + (sub >> 1);
            uint8_t n = 0;
            if (coded) {
                int16_t *origin = transform8x8 ? m.luma + 8 * (int32_t)(q >> 1) * m.lumaStride + 8 * (int32_t)(q & 1)
                                               : m.luma + 4 * (int32_t)y * m.lumaStride + 4 * (int32_t)x;
                const uint32_t cls = H264CavlcTokenClass(luma[5 * (y + 1) + x], luma[5 * y + x + 1]);
                if (!read(origin, m.lumaStride, startIdx, 15, cls, &n, transform8x8, sub))
                    return false;
            }
            luma[5 * (y + 1) + x + 1] = n;
            mb->totalCoeffLuma[block] = n;
            mb->nonzeroLuma[block] = n;
            sum += n;
        }
        if (transform8x8 && sum > 0)
            for (uint32_t sub = 0; sub < 4; ++sub)
                mb->nonzeroLuma[4 * q + sub] = 1;
    }
    if (m.cbpChroma != 0)
        for (int16_t *block : m.chromaDc)
            if (!read(block, 2, 0, 3, ZET_H264_COEFF_TOKEN_CHROMA_DC, &total, false, 0))
                return false;
    uint8_t *counts[2] = {mb->totalCoeffCb, mb->totalCoeffCr};
    uint8_t *nonzero[2] = {mb->nonzeroCb, mb->nonzeroCr};
    for (uint32_t component = 0; component < 2; ++component) {
        if (m.cbpChroma != 2) {
            memset(counts[component], 0, 4);
            memset(nonzero[component], 0, 4);
            continue;
        }
        // The neighbours' blocks 1, 3 (right column) and 2, 3 (bottom row).
        const auto planeOf = [component](const ZetH264MbData *r) {
            return r == nullptr ? nullptr : component == 0 ? r->totalCoeffCb : r->totalCoeffCr;
        };
        uint8_t chroma[9] = {};
        for (uint32_t k = 0; k < 2; ++k) {
            chroma[3 * (k + 1)] = count(left, planeOf(left), 2 * k + 1);
            chroma[k + 1] = count(top, planeOf(top), 2 + k);
        }
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t x = k & 1, y = k >> 1;
            int16_t *origin = m.chroma[component] + 4 * (int32_t)y * m.chromaStride + 4 * (int32_t)x;
            const uint32_t cls = H264CavlcTokenClass(chroma[3 * (y + 1) + x], chroma[3 * y + x + 1]);
            uint8_t n = 0;
            if (!read(origin, m.chromaStride, 1, 15, cls, &n, false, 0))
                return false;
            chroma[3 * (y + 1) + x + 1] = n;
            counts[component][k] = n;
            nonzero[component][k] = n;
        }
    }
    return true;
}

} // namespace

bool ZetH264CavlcReadMbResidual(ZetBitstream *stream, const ZetH264CavlcMbResidual *residual) {
    // Far enough from the end for every block the macroblock can hold (16
    // luma, its DC, two chroma DC and eight chroma AC): one local cursor for
    // all of them, the stream updated once.
    constexpr uint32_t kMostBlocks = 27;
    if (std::endian::native == std::endian::little &&
        (uint64_t)stream->byteIndex + kMostBlocks * kLongestBlockBytes + 8 <= stream->length) {
        LocalBits r{stream->data, stream->bitPosition};
        const bool read = ReadMbBlocks(*residual, [&](int16_t *array, int32_t stride, uint32_t startIdx,
                                                      uint32_t endIdx, uint32_t cls, uint8_t *total, bool interleave,
                                                      uint32_t sub) __attribute__((always_inline)) {
            return ReadResidualBlock(r, array, stride, startIdx, endIdx, cls, total,
                                     interleave ? ZET_TRUE : ZET_FALSE, sub) != 0;
        });
        ZetH264BitReaderAdvance(stream, r.Position() - stream->bitPosition);
        return read;
    }
    return ReadMbBlocks(*residual, [&](int16_t *array, int32_t stride, uint32_t startIdx, uint32_t endIdx,
                                       uint32_t cls, uint8_t *total, bool interleave, uint32_t sub) {
        return ZetH264CavlcReadResidualBlock(stream, array, stride, startIdx, endIdx, cls, total,
                                             interleave ? ZET_TRUE : ZET_FALSE, sub) != 0;
    });
}

namespace {

// Per luma4x4BlkIdx: the index of the block to its left and above it, in this
// macroblock or (the column or row wrapping to the far side) the neighbour.
constexpr auto kH264CavlcNeighbourBlocks = [] {
    std::array<std::array<uint8_t, 16>, 2> blocks{};
    const auto index = [](uint32_t bx, uint32_t by) {
        return (uint8_t)((bx & 1) + 2 * (by & 1) + 4 * ((bx >> 1) + 2 * (by >> 1)));
    };
    for (uint32_t block = 0; block < 16; ++block) {
        const uint32_t x = (block & 1) + ((block >> 1) & 2), y = ((block >> 1) & 1) + ((block >> 2) & 2);
        blocks[0][block] = index((x + 3) & 3, y);
        blocks[1][block] = index(x, (y + 3) & 3);
    }
    return blocks;
}();

} // namespace

uint32_t ZetH264CavlcNC(uint8_t availability, uint32_t leftMbAddr, uint32_t topMbAddr, const ZetH264MbData *records,
                        uint32_t block) {
    // The neighbour block's index in its macroblock: the column (row) wraps to the far side.
    uint32_t leftBlock, topBlock;
    const uint8_t *leftCounts, *topCounts;
    const ZetH264MbData *left = &records[leftMbAddr], *top = &records[topMbAddr];
    if (block < 16) {
        leftBlock = kH264CavlcNeighbourBlocks[0][block];
        topBlock = kH264CavlcNeighbourBlocks[1][block];
        leftCounts = left->totalCoeffLuma;
        topCounts = top->totalCoeffLuma;
    } else {
        const uint32_t k = (block - 16) & 3;
        leftBlock = k ^ 1;
        topBlock = k ^ 2;
        const bool cb = block < 20;
        leftCounts = cb ? left->totalCoeffCb : left->totalCoeffCr;
        topCounts = cb ? top->totalCoeffCb : top->totalCoeffCr;
    }
    const bool hasLeft = (availability & kH264CavlcLeft) != 0, hasTop = (availability & kH264CavlcTop) != 0;
    const uint32_t nA = hasLeft ? (left->kind == ZET_H264_MB_I_PCM ? 16u : leftCounts[leftBlock]) : 0;
    const uint32_t nB = hasTop ? (top->kind == ZET_H264_MB_I_PCM ? 16u : topCounts[topBlock]) : 0;
    const uint32_t nC = hasLeft && hasTop ? (nA + nB + 1) >> 1 : nA + nB;
    return ZetH264CavlcTokenClassOf(nC);
}

