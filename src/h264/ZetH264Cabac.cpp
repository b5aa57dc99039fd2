// CABAC decoding engine and binarisations. The engine reads the data ahead in
// words of four bytes, each read checked against the buffer's capacity; the
// loops whose length the data decides stop at the data end and at the
// syntax's largest value, and mark the engine when they do.
#include "h264/ZetH264Cabac.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "h264/ZetH264CabacTables.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264SliceHeader.h"
#include "h264/ZetH264SyntaxInternal.h"

const uint8_t ZetH264CabacRangeTabLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

// Next state after the less probable value. State 0 stays at 0, and there Decision flips valMPS
// instead. A well-adapted context falls back far in one step, 62 to 38 for instance.
const uint8_t ZetH264CabacTransIdxLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                             13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                             24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                             33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// Next state after the more probable value: one step up, held at 62. State 63 leads only to itself
// and cannot be reached from the others, nor does ZetH264CabacContextInit produce it.
const uint8_t ZetH264CabacTransIdxMps[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                             33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                             49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63};

namespace {

using namespace zet_h264_syntax;


// The standard's (m, n) per slot (Tables 9-12 to 9-33): the I column (I and EI
// slices) and the cabac_init_idc 0, 1 and 2 columns; slots not read by the
// decoder hold (0, 0); the six SVC slots carry their own values in all four.
struct MN {
    // Slope over the slice QP in sixteenths: the initial state is built from (m * sliceQp) >> 4.
    int8_t m;
    // Offset added after the shift. The tables use values up to 127, the most an int8_t holds.
    int8_t n;
};
constexpr MN kSlotsI[ZET_H264_CABAC_CONTEXT_COUNT] = {
    {0, 0}, {0, 0}, {0, 0}, {20, -15}, {2, 54}, {3, 74}, {-28, 127}, {-23, 104},
    {-6, 53}, {-1, 54}, {7, 51}, {-17, 127}, {-13, 102}, {0, 82}, {-7, 74}, {-21, 107},
    {-27, 127}, {-31, 127}, {-24, 127}, {-18, 95}, {-27, 127}, {-21, 114}, {-30, 127}, {0, 41},
    {0, 63}, {0, 63}, {0, 63}, {31, 21}, {31, 31}, {25, 50}, {13, 41}, {3, 62},
    {13, 41}, {3, 62}, {-9, 83}, {4, 86}, {0, 97}, {-7, 72}, {0, 0}, {0, 0},
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {-17, 123}, {-12, 115}, {-16, 122},
    {-11, 115}, {-12, 63}, {-2, 68}, {-15, 84}, {-13, 104}, {-3, 70}, {-8, 93}, {-10, 90},
    {-30, 127}, {-1, 74}, {-6, 97}, {-7, 91}, {-20, 127}, {-4, 56}, {-5, 82}, {-7, 76},
    {-22, 125}, {-7, 93}, {-11, 87}, {-3, 77}, {-5, 71}, {-4, 63}, {-4, 68}, {-12, 84},
    {-7, 62}, {-7, 65}, {8, 61}, {5, 56}, {-2, 66}, {1, 64}, {0, 61}, {-2, 78},
    {1, 50}, {7, 52}, {10, 35}, {0, 44}, {11, 38}, {1, 45}, {0, 46}, {5, 44},
    {31, 17}, {1, 51}, {7, 50}, {28, 19}, {16, 33}, {14, 62}, {-13, 108}, {-15, 100},
    {-13, 101}, {-13, 91}, {-12, 94}, {-10, 88}, {-16, 84}, {-10, 86}, {-7, 83}, {-13, 87},
    {-19, 94}, {1, 70}, {0, 72}, {-5, 74}, {18, 59}, {-17, 120}, {-20, 112}, {-18, 114},
    {-11, 85}, {-15, 92}, {-14, 89}, {-26, 71}, {-15, 81}, {-14, 80}, {0, 68}, {-14, 70},
    {-24, 56}, {-23, 68}, {-24, 50}, {-11, 74}, {-8, 102}, {-15, 100}, {0, 95}, {-4, 75},
    {2, 72}, {-11, 75}, {-3, 71}, {15, 46}, {-13, 69}, {0, 62}, {0, 65}, {21, 37},
    {-15, 72}, {9, 57}, {16, 54}, {0, 62}, {12, 72}, {24, 0}, {15, 9}, {8, 25},
    {13, 18}, {15, 9}, {13, 19}, {10, 37}, {12, 18}, {6, 29}, {20, 33}, {15, 30},
    {4, 45}, {1, 58}, {0, 62}, {7, 61}, {12, 38}, {11, 45}, {15, 39}, {11, 42},
    {13, 44}, {16, 45}, {12, 41}, {10, 49}, {30, 34}, {18, 42}, {10, 55}, {17, 51},
    {17, 46}, {0, 89}, {26, -19}, {22, -17}, {26, -17}, {30, -25}, {28, -20}, {33, -23},
    {37, -27}, {33, -23}, {40, -28}, {38, -17}, {33, -11}, {40, -15}, {41, -6}, {38, 1},
    {41, 17}, {23, -13}, {26, -13}, {40, -15}, {49, -14}, {44, 3}, {45, 6}, {44, 34},
    {33, 54}, {19, 82}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {30, -6}, {27, 3}, {26, 22}, {37, -16}, {35, -4}, {38, -8}, {38, -3}, {37, 3},
    {38, 5}, {42, 0}, {35, 16}, {39, 22}, {14, 48}, {27, 37}, {21, 60}, {12, 68},
    {2, 97}, {-3, 71}, {-6, 42}, {-5, 50}, {-3, 54}, {-2, 62}, {0, 58}, {1, 63},
    {-2, 72}, {-1, 74}, {-9, 91}, {-5, 67}, {-5, 27}, {-3, 39}, {-2, 44}, {0, 46},
    {-16, 64}, {-8, 68}, {-10, 78}, {-6, 77}, {-10, 86}, {-12, 92}, {-15, 55}, {-10, 60},
    {-6, 62}, {-4, 65}, {-12, 73}, {-8, 76}, {-7, 80}, {-9, 88}, {-17, 110}, {-3, 75},
    {-1, 23}, {1, 34}, {1, 43}, {0, 54}, {-2, 55}, {0, 61}, {1, 64}, {0, 68},
    {-9, 92}, {-11, 97}, {-20, 84}, {-11, 79}, {-6, 73}, {-4, 74}, {-13, 86}, {-13, 96},
    {-11, 97}, {-19, 117}, {-8, 78}, {-5, 33}, {-4, 48}, {-2, 53}, {-3, 62}, {-13, 71},
    {-10, 79}, {-12, 86}, {-13, 90}, {-14, 97}, {0, 75}, {2, 65}, {2, 59}, {-6, 67},
    {-23, 104}, {-35, 106},
};
constexpr MN kSlotsP0[ZET_H264_CABAC_CONTEXT_COUNT] = {
    {23, 33}, {23, 2}, {21, 0}, {1, 9}, {0, 49}, {-37, 118}, {5, 57}, {-13, 78},
    {-11, 65}, {1, 62}, {0, 0}, {-27, 126}, {-28, 98}, {-25, 101}, {-23, 67}, {-28, 82},
    {-20, 94}, {-16, 83}, {-22, 110}, {-21, 91}, {-18, 102}, {-13, 93}, {-29, 127}, {0, 41},
    {0, 63}, {0, 63}, {0, 63}, {12, 40}, {11, 51}, {14, 59}, {13, 41}, {3, 62},
    {13, 41}, {3, 62}, {-9, 83}, {4, 86}, {0, 97}, {-7, 72}, {-7, 67}, {-5, 74},
    {-4, 74}, {-5, 80}, {-7, 72}, {1, 58}, {-3, 69}, {-6, 81}, {-11, 96}, {6, 55},
    {7, 67}, {-5, 86}, {2, 88}, {0, 58}, {-3, 76}, {-10, 94}, {5, 54}, {4, 69},
    {-3, 81}, {0, 88}, {12, 49}, {-4, 73}, {17, 50}, {-7, 92}, {-5, 89}, {-7, 96},
    {-13, 108}, {-3, 46}, {-1, 65}, {-1, 57}, {-9, 93}, {-3, 74}, {-9, 92}, {-8, 87},
    {-23, 126}, {5, 54}, {6, 60}, {6, 59}, {6, 69}, {-1, 48}, {0, 68}, {-4, 69},
    {-8, 88}, {-2, 85}, {-6, 78}, {-1, 75}, {-7, 77}, {2, 54}, {5, 50}, {-3, 68},
    {1, 50}, {6, 42}, {-4, 81}, {1, 63}, {-4, 70}, {0, 67}, {2, 57}, {-2, 76},
    {11, 35}, {4, 64}, {1, 61}, {11, 35}, {18, 25}, {12, 24}, {13, 29}, {13, 36},
    {-10, 93}, {-7, 73}, {-2, 73}, {13, 46}, {9, 49}, {-7, 100}, {9, 53}, {2, 53},
    {5, 53}, {-2, 61}, {0, 56}, {0, 56}, {-13, 63}, {-5, 60}, {-1, 62}, {4, 57},
    {-6, 69}, {4, 57}, {14, 39}, {4, 51}, {13, 68}, {-4, 79}, {-7, 71}, {-5, 69},
    {-9, 70}, {-8, 66}, {-10, 68}, {-19, 73}, {-12, 69}, {-16, 70}, {-15, 67}, {-20, 62},
    {-19, 70}, {-16, 66}, {-22, 65}, {-20, 63}, {3, 64}, {1, 61}, {9, 63}, {7, 50},
    {16, 39}, {5, 44}, {4, 52}, {11, 48}, {-5, 60}, {-1, 59}, {0, 59}, {22, 33},
    {5, 44}, {14, 43}, {-1, 78}, {0, 60}, {9, 69}, {11, 28}, {2, 40}, {3, 44},
    {0, 49}, {0, 46}, {2, 44}, {2, 51}, {0, 47}, {4, 39}, {2, 62}, {6, 46},
    {0, 54}, {3, 54}, {2, 58}, {4, 63}, {6, 51}, {6, 57}, {7, 53}, {6, 52},
    {6, 55}, {11, 45}, {14, 36}, {8, 53}, {-1, 82}, {7, 55}, {-3, 78}, {15, 46},
    {22, 31}, {-1, 84}, {25, 7}, {30, -7}, {28, 3}, {28, 4}, {32, 0}, {34, -1},
    {30, 6}, {30, 6}, {32, 9}, {31, 19}, {26, 27}, {26, 30}, {37, 20}, {28, 34},
    {17, 70}, {9, -2}, {26, -9}, {33, -9}, {39, -7}, {41, -2}, {45, 3}, {49, 9},
    {45, 27}, {36, 59}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {1, 67}, {5, 59}, {9, 67}, {16, 30}, {18, 32}, {18, 35}, {22, 29}, {24, 31},
    {23, 38}, {18, 43}, {20, 41}, {11, 63}, {9, 59}, {9, 64}, {-1, 94}, {-2, 89},
    {-9, 108}, {-6, 76}, {-2, 44}, {0, 45}, {0, 52}, {-3, 64}, {-2, 59}, {-4, 70},
    {-4, 75}, {-8, 82}, {-17, 102}, {-9, 77}, {3, 24}, {0, 42}, {0, 48}, {0, 55},
    {-6, 59}, {-7, 71}, {-12, 83}, {-11, 87}, {-30, 119}, {1, 58}, {-3, 29}, {-1, 36},
    {1, 38}, {2, 43}, {-6, 55}, {0, 58}, {0, 64}, {-3, 74}, {-10, 90}, {-6, 66},
    {-7, 35}, {-7, 42}, {-8, 45}, {-5, 48}, {-12, 56}, {-6, 60}, {-5, 62}, {-8, 66},
    {-8, 76}, {0, 70}, {-4, 29}, {5, 31}, {7, 42}, {1, 59}, {-2, 58}, {-3, 72},
    {-3, 81}, {-11, 97}, {0, 58}, {8, 5}, {10, 14}, {14, 18}, {13, 27}, {2, 40},
    {0, 58}, {-3, 70}, {-6, 79}, {-8, 85}, {0, 75}, {2, 65}, {2, 59}, {-6, 67},
    {-23, 104}, {-35, 106},
};
constexpr MN kSlotsP1[ZET_H264_CABAC_CONTEXT_COUNT] = {
    {22, 25}, {34, 0}, {16, 0}, {-2, 9}, {4, 41}, {-29, 118}, {2, 65}, {-6, 71},
    {-13, 79}, {5, 52}, {0, 0}, {-39, 127}, {-18, 91}, {-17, 96}, {-26, 81}, {-35, 98},
    {-24, 102}, {-23, 97}, {-27, 119}, {-24, 99}, {-21, 110}, {-18, 102}, {-36, 127}, {0, 41},
    {0, 63}, {0, 63}, {0, 63}, {25, 32}, {21, 49}, {21, 54}, {13, 41}, {3, 62},
    {13, 41}, {3, 62}, {-9, 83}, {4, 86}, {0, 97}, {-7, 72}, {-1, 66}, {-1, 77},
    {1, 70}, {-2, 86}, {-5, 72}, {0, 61}, {-2, 69}, {-5, 82}, {-10, 96}, {2, 59},
    {2, 75}, {-3, 87}, {-3, 100}, {1, 56}, {-3, 74}, {-6, 85}, {0, 59}, {-3, 81},
    {-7, 86}, {-5, 95}, {9, 50}, {-3, 70}, {10, 54}, {0, 80}, {-5, 89}, {-7, 94},
    {-4, 92}, {0, 39}, {0, 65}, {-15, 84}, {-35, 127}, {-2, 73}, {-12, 104}, {-9, 91},
    {-31, 127}, {3, 55}, {7, 56}, {7, 55}, {8, 61}, {-3, 53}, {0, 68}, {-7, 74},
    {-9, 88}, {-13, 103}, {-13, 91}, {-9, 89}, {-14, 92}, {-8, 76}, {-12, 87}, {-23, 110},
    {-24, 105}, {-10, 78}, {-20, 112}, {-17, 99}, {-78, 127}, {-70, 127}, {-50, 127}, {-46, 127},
    {-4, 66}, {-5, 78}, {-4, 71}, {-8, 72}, {2, 59}, {-1, 55}, {-7, 70}, {-6, 75},
    {-8, 89}, {-34, 119}, {-3, 75}, {32, 20}, {30, 22}, {-44, 127}, {0, 54}, {-5, 61},
    {0, 58}, {-1, 60}, {-3, 61}, {-8, 67}, {-25, 84}, {-14, 74}, {-5, 65}, {5, 52},
    {2, 57}, {0, 61}, {-9, 69}, {-11, 70}, {18, 55}, {-5, 85}, {-6, 81}, {-10, 77},
    {-7, 81}, {-17, 80}, {-18, 73}, {-4, 74}, {-10, 83}, {-9, 71}, {-9, 67}, {-1, 61},
    {-8, 66}, {-14, 66}, {0, 59}, {2, 59}, {-4, 71}, {0, 58}, {7, 61}, {9, 41},
    {18, 25}, {9, 32}, {5, 43}, {9, 47}, {0, 44}, {0, 51}, {2, 46}, {19, 38},
    {-4, 66}, {15, 38}, {12, 42}, {9, 34}, {0, 89}, {4, 45}, {10, 28}, {10, 31},
    {33, -11}, {52, -43}, {18, 15}, {28, 0}, {35, -22}, {38, -25}, {34, 0}, {39, -18},
    {32, -12}, {102, -94}, {0, 0}, {56, -15}, {33, -4}, {29, 10}, {37, -5}, {51, -29},
    {39, -9}, {52, -34}, {69, -58}, {67, -63}, {44, -5}, {32, 7}, {55, -29}, {32, 1},
    {0, 0}, {27, 36}, {33, -25}, {34, -30}, {36, -28}, {38, -28}, {38, -27}, {34, -18},
    {35, -16}, {34, -14}, {32, -8}, {37, -6}, {35, 0}, {30, 10}, {28, 18}, {26, 25},
    {29, 41}, {17, -10}, {32, -13}, {42, -9}, {49, -5}, {53, 0}, {64, 3}, {68, 10},
    {66, 27}, {47, 57}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {0, 75}, {2, 72}, {8, 77}, {14, 35}, {18, 31}, {17, 35}, {21, 30}, {17, 45},
    {20, 42}, {18, 45}, {27, 26}, {16, 54}, {7, 66}, {16, 56}, {11, 73}, {10, 67},
    {-10, 116}, {-23, 112}, {-15, 71}, {-7, 61}, {0, 53}, {-5, 66}, {-11, 77}, {-9, 80},
    {-9, 84}, {-10, 87}, {-34, 127}, {-21, 101}, {-3, 39}, {-5, 53}, {-7, 61}, {-11, 75},
    {-15, 77}, {-17, 91}, {-25, 107}, {-25, 111}, {-28, 122}, {-11, 76}, {-10, 44}, {-10, 52},
    {-10, 57}, {-9, 58}, {-16, 72}, {-7, 69}, {-4, 69}, {-5, 74}, {-9, 86}, {-5, 71},
    {0, 24}, {-1, 36}, {-2, 42}, {-2, 52}, {-9, 57}, {-6, 63}, {-4, 65}, {-4, 67},
    {-7, 82}, {2, 66}, {-9, 34}, {1, 32}, {11, 31}, {5, 52}, {-2, 55}, {-2, 67},
    {0, 73}, {-8, 89}, {3, 52}, {7, 4}, {10, 8}, {17, 8}, {16, 19}, {3, 37},
    {-1, 61}, {-5, 73}, {-1, 70}, {-4, 78}, {0, 75}, {2, 65}, {2, 59}, {-6, 67},
    {-23, 104}, {-35, 106},
};
// Also the column taken for a cabac_init_idc above 2, because the index is clamped.
constexpr MN kSlotsP2[ZET_H264_CABAC_CONTEXT_COUNT] = {
    {29, 16}, {25, 0}, {14, 0}, {-10, 51}, {-3, 62}, {-27, 99}, {26, 16}, {-4, 85},
    {-24, 102}, {5, 57}, {0, 0}, {-36, 127}, {-17, 91}, {-14, 95}, {-25, 84}, {-25, 86},
    {-12, 89}, {-17, 91}, {-31, 127}, {-14, 76}, {-18, 103}, {-13, 90}, {-37, 127}, {0, 41},
    {0, 63}, {0, 63}, {0, 63}, {21, 33}, {19, 50}, {17, 61}, {13, 41}, {3, 62},
    {13, 41}, {3, 62}, {-9, 83}, {4, 86}, {0, 97}, {-7, 72}, {3, 55}, {-4, 79},
    {-2, 75}, {-12, 97}, {-7, 50}, {1, 60}, {-11, 89}, {-15, 103}, {-21, 116}, {19, 57},
    {20, 58}, {4, 84}, {6, 96}, {1, 63}, {-5, 85}, {-13, 106}, {5, 63}, {6, 75},
    {-3, 90}, {-1, 101}, {6, 57}, {-17, 73}, {14, 57}, {11, 80}, {5, 76}, {2, 84},
    {5, 78}, {-6, 55}, {4, 61}, {-14, 83}, {-37, 127}, {-5, 79}, {-11, 104}, {-11, 91},
    {-30, 127}, {0, 65}, {-2, 79}, {0, 72}, {-4, 92}, {-6, 56}, {3, 68}, {-8, 71},
    {-13, 98}, {-4, 86}, {-12, 88}, {-5, 82}, {-3, 72}, {-4, 67}, {-8, 72}, {-16, 89},
    {-9, 69}, {-1, 59}, {5, 66}, {4, 57}, {-4, 71}, {-2, 71}, {2, 58}, {-1, 74},
    {-4, 44}, {-1, 69}, {0, 62}, {-7, 51}, {-4, 47}, {-6, 42}, {-3, 41}, {-6, 53},
    {8, 76}, {-9, 78}, {-11, 83}, {9, 52}, {0, 67}, {-5, 90}, {1, 67}, {-15, 72},
    {-5, 75}, {-8, 80}, {-21, 83}, {-21, 64}, {-13, 31}, {-25, 64}, {-29, 94}, {9, 75},
    {17, 63}, {-8, 74}, {-5, 35}, {-2, 27}, {13, 91}, {-3, 78}, {-8, 74}, {-9, 72},
    {-10, 72}, {-18, 75}, {-12, 71}, {-11, 63}, {-5, 70}, {-17, 75}, {-14, 72}, {-16, 67},
    {-8, 53}, {-14, 59}, {-9, 52}, {-11, 68}, {3, 65}, {-7, 69}, {8, 77}, {-10, 66},
    {3, 62}, {-3, 68}, {-20, 81}, {0, 30}, {1, 7}, {-3, 23}, {-21, 74}, {16, 66},
    {-23, 124}, {17, 37}, {44, -18}, {50, -34}, {-22, 127}, {4, 39}, {0, 42}, {7, 34},
    {11, 29}, {8, 31}, {6, 37}, {7, 42}, {3, 40}, {8, 33}, {13, 43}, {13, 36},
    {4, 47}, {3, 55}, {2, 58}, {6, 60}, {8, 44}, {11, 44}, {14, 42}, {7, 48},
    {4, 56}, {4, 52}, {13, 37}, {9, 49}, {19, 58}, {10, 48}, {12, 45}, {0, 69},
    {20, 33}, {8, 63}, {35, -18}, {33, -25}, {28, -3}, {24, 10}, {27, 0}, {34, -14},
    {52, -44}, {39, -24}, {19, 17}, {31, 25}, {36, 29}, {24, 33}, {34, 15}, {30, 20},
    {22, 73}, {9, -2}, {30, -10}, {31, -4}, {33, -1}, {33, 7}, {31, 12}, {37, 23},
    {31, 38}, {20, 64}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {20, 34}, {19, 31}, {27, 44}, {19, 16}, {15, 36}, {15, 36}, {21, 28}, {25, 21},
    {30, 20}, {31, 12}, {27, 16}, {24, 42}, {0, 93}, {14, 56}, {15, 57}, {26, 38},
    {-24, 127}, {-24, 115}, {-22, 82}, {-9, 62}, {0, 53}, {0, 59}, {-14, 85}, {-13, 89},
    {-13, 94}, {-11, 92}, {-29, 127}, {-21, 100}, {-14, 57}, {-12, 67}, {-11, 71}, {-10, 77},
    {-21, 85}, {-16, 88}, {-23, 104}, {-15, 98}, {-37, 127}, {-10, 82}, {-8, 48}, {-8, 61},
    {-8, 66}, {-7, 70}, {-14, 75}, {-10, 79}, {-9, 83}, {-12, 92}, {-18, 108}, {-9, 71},
    {-7, 37}, {-8, 44}, {-11, 49}, {-10, 56}, {-12, 59}, {-8, 63}, {-9, 67}, {-6, 68},
    {-10, 79}, {-4, 79}, {-22, 69}, {-16, 75}, {-2, 58}, {1, 58}, {-13, 78}, {-9, 83},
    {-4, 81}, {-13, 99}, {-13, 81}, {-6, 38}, {-13, 62}, {-6, 58}, {-2, 59}, {-16, 73},
    {-10, 76}, {-13, 86}, {-9, 83}, {-10, 87}, {0, 75}, {2, 65}, {2, 59}, {-6, 67},
    {-23, 104}, {-35, 106},
};

// Four bytes from `next` on, those at or past the capacity as 0.
[[gnu::noinline]] uint32_t WordNearEnd(const uint8_t *data, uint32_t length, uint32_t next) {
    // Builds the word most significant byte first, the order Refill gets from its byte swap. With
    // length 10 and next 8 the result is byte 8, byte 9, 0, 0. The 64-bit sum in the test keeps an
    // index near the top of 32 bits from wrapping round to the start of the buffer.
    uint32_t word = 0;
    for (uint32_t k = 0; k < 4; ++k)
        word = word << 8 | ((uint64_t)next + k < length ? data[next + k] : 0u);
    return word;
}

// The engine's words in registers for the length of one call (every helper
// that takes them is inlined, so they never live in memory); Store puts
// them back and the stream's cursor at the bits consumed.
struct Local {
    // codIOffset with the read-ahead bits below it: codIOffset is value >> count. Comparisons
    // shift the range up by count instead of shifting this down, so the bits read ahead stay in
    // place.
    uint64_t value;
    // codIRange, brought back to 256..510 after each decision bin, which the table column and the
    // single doubling in Decision depend on.
    uint32_t range;
    // Number of bits in value that are read from the buffer but not consumed yet. Refill runs with
    // at most 8 left, so it peaks at 40 and value stays within 56 bits.
    uint32_t count;
    // Index of the next byte to load. It goes up by four even when the word lies partly or wholly
    // past the capacity, so that Position keeps counting.
    uint32_t next;
    // Set once a data-driven loop was cut short. It is carried from call to call through the
    // engine and cleared by ZetH264CabacInitEngine, so a caller can test it after a run of syntax
    // elements.
    uint32_t bounded;
    const uint8_t *data;
    // Capacity of the buffer; it limits what may be read from memory.
    uint32_t length;
    // Valid bytes in the buffer. It decides PastEnd but not the memory access, so words between
    // here and length are still loaded as they are.
    uint32_t bytesLeft;

    // Takes the position from the engine, not from the stream: bitPosition and byteIndex are not
    // read here. Moving the stream's cursor between calls therefore has no effect on decoding
    // until ZetH264CabacInitEngine runs again.
    Local(const ZetH264CabacEngine *e, const ZetBitstream *s)
        : value(e->value), range(e->codIRange), count(e->count), next(e->next), bounded(e->bounded), data(s->data),
          length(s->length), bytesLeft(s->bytesLeft) {}

    // Bits consumed since the start of the buffer, the read-ahead taken off. With next 14 and 23
    // bits held it is 112 - 23 = 89.
    uint64_t Position() const { return (uint64_t)next * 8 - count; }
    // Compares consumed bits, not loaded ones, so reading ahead over the end does not count.
    // Standing exactly at the end is not past it.
    bool PastEnd() const { return Position() > (uint64_t)bytesLeft * 8; }

    void Store(ZetH264CabacEngine *e, ZetBitstream *s) const {
        e->value = value;
        e->codIRange = range;
        e->count = count;
        e->next = next;
        e->bounded = bounded;
        // The cursor's three position words must agree, so all are derived from this one number:
        // 89 gives byte 11, bit 1. The data pointer and both lengths of the stream are left alone.
        const uint32_t position = (uint32_t)Position();
        s->bitPosition = position;
        s->byteIndex = position >> 3;
        s->bitOffset = position & 7;
    }

    // Four more bytes behind the held bits; count is below 9 here, so value
    // (below 2^(16 + count)) keeps every bit.
    [[gnu::always_inline]] void Refill() {
        uint32_t word;
        // The sum is taken in 64 bits, since next keeps growing past the end and a 32-bit sum
        // could wrap and pass the test.
        if (__builtin_expect((uint64_t)next + 4 <= length, 1)) {
            memcpy(&word, data + next, sizeof word);
            // The stream's first bit is the highest bit of its first byte, so the little-endian
            // load is reversed: bytes 12 34 56 78 load as 0x78563412 and become 0x12345678.
            word = __builtin_bswap32(word);
        } else {
            word = WordNearEnd(data, length, next);
        }
        // Shifting value and raising count by the same 32 leaves codIOffset unchanged; the two
        // steps belong together.
        value = value << 32 | word;
        next += 4;
        count += 32;
    }

    // codIOffset takes the next n bits (n up to 9).
    [[gnu::always_inline]] void Consume(uint32_t n) {
        // One refill is enough, as it adds 32 bits and n is at most 9. It has to come before the
        // subtraction, or the unsigned count would wrap below zero.
        if (__builtin_expect(count < n, 0))
            Refill();
        // Lowering count alone moves the border between codIOffset and the read-ahead down by n
        // bits, which equals codIOffset = codIOffset << n | next n bits.
        count -= n;
    }

    // codIOffset is 16 bits wide; it outgrows them only on damaged data, where
    // the engine drops the high bits as it always has.
    [[gnu::always_inline]] void Wrap() {
        // The first value whose codIOffset would need a 17th bit: with count 20 it is 2^36.
        // Masking with limit - 1 keeps the 16 offset bits and the read-ahead, and so holds the
        // bound on value that Refill's shift needs.
        const uint64_t limit = (uint64_t)65536 << count;
        if (__builtin_expect(value >= limit, 0))
            value &= limit - 1;
    }
};

// Decodes one context-coded bin. The range is split into a part for the more probable value and
// lps for the other; which part holds codIOffset decides the bin, then the context adapts and the
// range is doubled back to 256 or more. The context is changed in place, so bins must be decoded
// in stream order.
[[gnu::always_inline]] inline uint32_t Decision(Local &l, ZetH264CabacContext *c) {
    // The mask keeps the index inside the 64-entry tables whatever the 16-bit field holds.
    const uint32_t state = c->pStateIdx & 63;
    const uint32_t lps = ZetH264CabacRangeTabLps[state][(l.range >> 6) & 3];
    const uint32_t range = l.range - lps;
    // Aligns the range with value. This needs 64 bits: a 9-bit range shifted by up to 40.
    const uint64_t scaled = (uint64_t)range << l.count;
    // The lower part belongs to the more probable value. No Wrap is needed on this path, since
    // codIOffset is below the range and doubling both keeps it so.
    if (l.value < scaled) {
        c->pStateIdx = ZetH264CabacTransIdxMps[state];
        // At most one doubling, taken without a branch: the range is 16..510 here.
        const uint32_t shift = range < 256 ? 1u : 0u;
        l.range = range << shift;
        l.Consume(shift);
        return c->valMPS;
    }
    // Taken before valMPS may be flipped below; the bin is the opposite of the value that was the
    // more probable one while decoding.
    const uint32_t bin = 1u - c->valMPS;
    l.value -= scaled;
    // All the doublings at once: lps is 2..240, so up to 7 bits.
    const uint32_t shift = (uint32_t)__builtin_clz(lps) - 23;
    // The shift puts the highest set bit of lps at bit 8. An lps of 240 has 24 leading zeros, so
    // it moves by 1 to 480; 6 has 29 and moves by 6 to 384; 2 moves by 7 to 256.
    l.range = lps << shift;
    // In state 0 both values are about equally likely, so a miss swaps which one counts as more
    // probable. The test uses the state from before the update.
    if (state == 0)
        c->valMPS = (uint16_t)(1 - c->valMPS);
    c->pStateIdx = ZetH264CabacTransIdxLps[state];
    l.Consume(shift);
    l.Wrap();
    return bin;
}

// Decodes a bin of equal odds without a context. Taking one more bit into codIOffset stands in for
// halving the range, which stays as it is. With range 300, offset 200 and a next bit of 1 the
// offset becomes 401, so the bin is 1 and 101 remains.
[[gnu::always_inline]] inline uint32_t Bypass(Local &l) {
    l.Consume(1);
    l.Wrap();
    // Computed after Consume because that changes count, and a refill changes it by 32.
    const uint64_t scaled = (uint64_t)l.range << l.count;
    if (l.value >= scaled) {
        l.value -= scaled;
        return 1;
    }
    return 0;
}

// Decodes the terminating bin, whose share of the range is fixed at 2. From range 510 the offsets
// below 508 give 0. On a 1 the function returns with the reduced range, without doubling it or
// consuming a bit.
[[gnu::always_inline]] inline uint32_t Terminate(Local &l) {
    l.range -= 2;
    if (l.value >= (uint64_t)l.range << l.count)
        return 1;
    if (l.range < 256) { // the range was at least 256: one doubling
        // Reached with a range of 254 or 255, which becomes 508 or 510; one bit enters codIOffset
        // to match.
        l.range <<= 1;
        l.Consume(1);
    }
    return 0;
}

// A loop of the data's length stops at the data end or its bound.
[[gnu::always_inline]] inline bool MayContinue(Local &l, uint32_t count, uint32_t bound) {
    // Called before each further bin, so at the limit no more bins are consumed. A value that
    // reaches the bound is marked even if a zero bin would have come next; bounds are therefore
    // set one above the largest valid value.
    if (count < bound && !l.PastEnd())
        return true;
    // Not cleared here, so the mark outlasts the syntax element that caused it.
    l.bounded = 1;
    return false;
}

// Unary bins: the first at first, the second at second, the rest at rest.
[[gnu::always_inline]] inline uint32_t H264CabacUnary(Local &l, ZetH264CabacContext *first,
                                                      ZetH264CabacContext *second, ZetH264CabacContext *rest,
                                                      uint32_t bound) {
    // The value is the number of one bins before the first zero. Ones, one, zero give 3, using
    // first, second, rest and rest for the four bins. If the loop is cut short, the count so far
    // is returned.
    if (!Decision(l, first))
        return 0;
    uint32_t value = 1;
    ZetH264CabacContext *next = second;
    while (MayContinue(l, value, bound) && Decision(l, next)) {
        ++value;
        next = rest;
    }
    return value;
}

// Exp-Golomb suffix of order k in bypass bins.
[[gnu::always_inline]] inline uint32_t ExpGolombBypass(Local &l, uint32_t k, uint32_t maxK) {
    // Each one bin adds 2^k and raises k; after the zero, k plain bits follow. Starting at order
    // 3, the bins 1, 0, then 0101 give 8 + 5 = 13.
    uint32_t value = 0;
    while (Bypass(l)) {
        value += 1u << k;
        ++k;
        // Tested after k was raised, so k stays below maxK for the next shift. When it stops, the
        // suffix bits are not read and the sum of the prefix is returned.
        if (!MayContinue(l, k, maxK))
            return value;
    }
    // The suffix comes highest bit first; k falls before each use, so the last bit is added at
    // weight 1.
    while (k-- > 0)
        value += Bypass(l) << k;
    return value;
}

// Runs one binarisation on the engine's words and stores them back.
template <typename F> [[gnu::always_inline]] inline auto H264CabacRun(ZetH264CabacEngine *e, ZetBitstream *s, F f) {
    // f works on this copy. It must not touch the engine or the stream's cursor itself, because
    // Store overwrites both afterwards, also when a loop inside f was cut short.
    Local l(e, s);
    const auto result = f(l);
    l.Store(e, s);
    return result;
}

} // namespace

// Starts the arithmetic decoder at the stream's current bit. From bit 13 it reads 3 bits up to
// byte 2, then nine are consumed: a refill makes count 35, 26 remain, and the cursor is left at 48
// - 26 = 22, nine bits on. It is needed before the first bin and whenever the stream was moved by
// other means.
void ZetH264CabacInitEngine(ZetH264CabacEngine *engine, ZetBitstream *stream) {
    // Up to the byte boundary through the bit reader, whole bytes after.
    const uint32_t head = (8 - (stream->bitPosition & 7)) & 7;
    // At most 7 bits, which become the first held bits. With head 0 this reads nothing and yields
    // 0.
    engine->value = ZetH264BitReaderGetBits(stream, head);
    engine->count = head;
    // Read after GetBits, which moves the cursor to the byte boundary; before it the index could
    // name the partly used byte.
    engine->next = stream->byteIndex;
    engine->codIRange = 510;
    engine->bounded = 0;
    H264CabacRun(engine, stream, [](Local &l) __attribute__((always_inline)) {
        // Moves the first nine bits into codIOffset, as value held just the read-ahead until now.
        // The returned 0 is there because H264CabacRun stores a result.
        l.Consume(9);
        return 0;
    });
}

// Sets the starting state from the slice QP. For m 20, n -15 and QP 26: 520 >> 4 = 32, plus -15 is
// 17, so state 46 with valMPS 0. For m -28 and n 127: -728 >> 4 rounds down to -46, giving 81, so
// state 17 with valMPS 1.
void ZetH264CabacContextInit(ZetH264CabacContext *context, int32_t m, int32_t n, int32_t sliceQp) {
    // The clamp to 1..126 is what keeps pStateIdx within 0..62 in both branches below.
    const int32_t preCtxState = std::clamp(((m * sliceQp) >> 4) + n, 1, 126);
    // The distance from the middle is the confidence, the side is the likelier bin: 63 and 64 both
    // mean state 0, with valMPS 0 and 1.
    if (preCtxState <= 63) {
        context->pStateIdx = (uint16_t)(63 - preCtxState);
        context->valMPS = 0;
    } else {
        context->pStateIdx = (uint16_t)(preCtxState - 64);
        context->valMPS = 1;
    }
}

// Fills the contexts for a new slice. The array must have ZET_H264_CABAC_CONTEXT_COUNT entries;
// the slots skipped for this slice kind keep what they held before. The result is ZET_TRUE in all
// cases.
ZetBool ZetH264CabacInitContexts(ZetH264CabacContext *contexts, uint8_t sliceKind, uint32_t sliceQp,
                                 uint8_t cabac_init_idc) {
    static constexpr const MN *kColumns[3] = {kSlotsP0, kSlotsP1, kSlotsP2};
    const bool intra = sliceKind == ZET_H264_SLICE_I || sliceKind == ZET_H264_SLICE_EI;
    // Clamped because the index picks one of three tables; 3 and above read the last one.
    const MN *column = kColumns[std::min<uint32_t>(cabac_init_idc, 2)];
    for (uint32_t slot = 0; slot < ZET_H264_CABAC_CONTEXT_COUNT; ++slot) {
        // I slices leave the inter slots, P slices the I-only mb_type slot; mb_skip_flag is P's.
        if (intra ? (slot >= 38 && slot <= 60) : slot == 10)
            continue;
        const MN &mn = intra && slot > 2 ? kSlotsI[slot] : column[slot];
        ZetH264CabacContextInit(&contexts[slot], mn.m, mn.n, (int32_t)sliceQp);
    }
    return ZET_TRUE;
}

// One bin per call, with the engine's words loaded and stored around it. The multi-bin decoders
// below call Decision on one Local instead and save that work between bins.
uint32_t ZetH264CabacDecodeDecision(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c) {
    return H264CabacRun(e, s, [c](Local &l) __attribute__((always_inline)) { return Decision(l, c); });
}

uint32_t ZetH264CabacDecodeBypass(ZetH264CabacEngine *e, ZetBitstream *s) {
    return H264CabacRun(e, s, [](Local &l) __attribute__((always_inline)) { return Bypass(l); });
}

// After a 1 the engine has not been brought back to a full range, so further arithmetic decoding
// needs ZetH264CabacInitEngine first.
uint32_t ZetH264CabacDecodeTerminate(ZetH264CabacEngine *e, ZetBitstream *s) {
    return H264CabacRun(e, s, [](Local &l) __attribute__((always_inline)) { return Terminate(l); });
}

void ZetH264CabacFinishSlice(void) {}

// The caller works out the increment from the neighbouring blocks; it is added to base without a
// range check.
uint32_t ZetH264CabacDecodeFlag(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *base,
                                uint32_t increment) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) { return Decision(l, base + increment); });
}

namespace {

// The Intra 16x16 bins after the terminate bin: luma, chroma (one or two bins),
// two prediction bins. Slots relative to `c`: luma, chroma, second chroma, prediction.
[[gnu::always_inline]] inline uint32_t Intra16x16(Local &l, ZetH264CabacContext *luma, ZetH264CabacContext *chroma,
                                                  ZetH264CabacContext *chroma2, ZetH264CabacContext *prediction1,
                                                  ZetH264CabacContext *prediction2OrChroma) {
    // Gives 1..24: prediction mode 0..3, plus 4 per chroma step, plus 12 with luma coefficients.
    // Luma 1, chroma 2 and mode 3 make 1 + 12 + 8 + 3 = 24.
    const uint32_t lumaBin = Decision(l, luma);
    uint32_t chromaValue = Decision(l, chroma);
    // Chroma is 0, 1 or 2; the second bin is present only after a first one, so reading it
    // regardless would put all later bins out of step.
    if (chromaValue)
        chromaValue += Decision(l, chroma2);
    // The high bit comes first. The two bins are read in separate statements because C++ does not
    // fix the order in which the operands of | are evaluated.
    uint32_t mode = Decision(l, prediction1) << 1;
    mode |= Decision(l, prediction2OrChroma);
    return 1 + 12 * lumaBin + 4 * chromaValue + mode;
}

} // namespace

uint32_t ZetH264CabacDecodeMbTypeI(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c,
                                   uint32_t increment) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) -> uint32_t {
        if (!Decision(l, c + increment))
            return 0;
        if (Terminate(l))
            return 25;
        return Intra16x16(l, c + 3, c + 4, c + 5, c + 6, c + 7);
    });
}

uint32_t ZetH264CabacDecodeMbTypeP(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) -> uint32_t {
        if (!Decision(l, c)) {
            // The second bin chooses the context of the third. Bins 000 give 0, 001 give 3, 011
            // give 1 and 010 give 2.
            if (!Decision(l, c + 1))
                return Decision(l, c + 2) ? 3 : 0;
            return Decision(l, c + 3) ? 1 : 2;
        }
        // c + 3 is shared with the third inter bin above, so both kinds of macroblock train the
        // same context.
        if (!Decision(l, c + 3))
            return 5;
        if (Terminate(l))
            return 30;
        return 5 + Intra16x16(l, c + 4, c + 5, c + 5, c + 6, c + 6);
    });
}

// Bins 1, 00, 011 and 010 give 0, 1, 2 and 3. Note that the third bin is inverted against the
// order of the numbers.
uint32_t ZetH264CabacDecodeSubMbTypeP(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) -> uint32_t {
        if (Decision(l, c))
            return 0;
        if (!Decision(l, c + 1))
            return 1;
        return Decision(l, c + 2) ? 2 : 3;
    });
}

// Decodes one bit per 8x8 block, in the order top left, top right, bottom left, bottom right. a
// holds the terms of the two blocks to the left, b those of the two above. They go into the
// context index as they are, so they must be 0 or 1, already inverted from the neighbours' bits.
uint32_t ZetH264CabacDecodeCbpLuma(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c, const uint8_t a[2],
                                   const uint8_t b[2]) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) {
        uint32_t bits = 0;
        // Condition terms: 1 when the neighbouring 8x8 block's bit is 0.
        const auto inside = [&](uint32_t block) { return (bits >> block & 1) ? 0u : 1u; };
        for (uint32_t block = 0; block < 4; ++block) {
            // Blocks 1 and 3 have their left neighbour in this macroblock, so its bit must be
            // decoded by now; blocks 0 and 2 take a[0] and a[1].
            const uint32_t condA = (block & 1) ? inside(block - 1) : a[block >> 1];
            // Blocks 2 and 3 look up inside the macroblock. For block 3 with only block 1 coded,
            // condA is 1 and condB is 0, which selects c + 1.
            const uint32_t condB = (block & 2) ? inside(block - 2) : b[block & 1];
            bits |= Decision(l, c + condA + 2 * condB) << block;
        }
        return bits;
    });
}

// Returns 0, 1 or 2. Both increments count from c; no offset is added here to separate the second
// bin's contexts from the first one's.
uint32_t ZetH264CabacDecodeCbpChroma(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c,
                                     uint32_t increment0, uint32_t increment1) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) -> uint32_t {
        if (!Decision(l, c + increment0))
            return 0;
        return 1 + Decision(l, c + increment1);
    });
}

int8_t ZetH264CabacDecodeMbQpDelta(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c,
                                   uint32_t increment) {
    // mb_qp_delta -26 is 52 ones and a zero; a 53rd one is past any valid value.
    const uint32_t k = H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) {
        return H264CabacUnary(l, c + increment, c + 2, c + 3, 53);
    });
    // Undoes the mapping of signed values to counts: 1, 2, 3, 4 become 1, -1, 2, -2, and 52
    // becomes -26. A run cut off at 53 gives 27, which lies outside the valid range, and the
    // engine is marked.
    return (int8_t)((k & 1) ? (int32_t)(k + 1) / 2 : -(int32_t)(k / 2));
}

// Three bins on one shared context, lowest bit first: 1, 1, 0 give mode 3.
uint32_t ZetH264CabacDecodeRemIntraPredMode(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) {
        uint32_t mode = 0;
        for (uint32_t i = 0; i < 3; ++i)
            mode |= Decision(l, c) << i;
        return mode;
    });
}

// Unary code that ends at 3: bins 0, 10, 110 and 111. The last form has no closing zero, so
// reading a fourth bin would eat into the next element. The second and third bins share c + 3.
uint32_t ZetH264CabacDecodeIntraChromaPredMode(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c,
                                               uint32_t increment) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) -> uint32_t {
        if (!Decision(l, c + increment))
            return 0;
        if (!Decision(l, c + 3))
            return 1;
        return Decision(l, c + 3) ? 3 : 2;
    });
}

// Returns 0..15 for codes that end normally and 16 when the run was cut off, so a caller has to
// compare the result with its reference count before indexing.
uint32_t ZetH264CabacDecodeRefIdx(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c,
                                  uint32_t increment) {
    // Sixteen references at most: a seventeenth one bin is past any valid index.
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) {
        return H264CabacUnary(l, c + increment, c + 4, c + 5, 16);
    });
}

// Decodes one vector component: up to nine context-coded ones, an Exp-Golomb suffix when all nine
// are ones, then a sign. Nine ones with suffix bins 0, 101 give 9 + 5 = 14 before the sign.
int16_t ZetH264CabacDecodeMvd(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *c, uint32_t increment) {
    return H264CabacRun(e, s, [=](Local &l) __attribute__((always_inline)) -> int16_t {
        // Context offset for each prefix bin. Entry 0 is not read, because the first bin uses the
        // caller's increment.
        static constexpr uint8_t kPrefixIncrements[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
        uint32_t prefix = 0;
        // The fixed limit of nine ends the loop on any data, so MayContinue is not needed here. At
        // nine ones no closing zero is read.
        while (prefix < 9 && Decision(l, c + (prefix == 0 ? increment : kPrefixIncrements[prefix])))
            ++prefix;
        // Zero carries no sign bin; reading one would shift everything after it.
        if (prefix == 0)
            return 0;
        uint32_t magnitude = prefix;
        // Vectors fit 16 bits: an order above 16 is damage.
        if (prefix == 9)
            magnitude += ExpGolombBypass(l, 3, 16);
        const bool negative = Bypass(l) != 0;
        return (int16_t)(negative ? -(int32_t)magnitude : (int32_t)magnitude);
    });
}

namespace {

// residual_block_cabac of one block kind: the significance map into a list of
// scan positions, then the levels from the last one back.
template <Scan kScan>
[[gnu::always_inline]] inline uint32_t ResidualBlock(Local &l, ZetH264CabacContext *cbf, uint32_t cbfIncrement,
                                                     ZetH264CabacContext *significant, ZetH264CabacContext *last,
                                                     ZetH264CabacContext *level, int16_t *array, int32_t stride,
                                                     uint32_t startIdx, uint32_t endIdx, uint8_t *count) {
    constexpr bool kBlock8x8 = kScan == Scan::ZigZag8x8;
    *count = 0;
    // A null cbf means that no coded_block_flag is in the stream: no bin is read and the block
    // counts as coded. When the flag is 0 the block ends here with count 0 and array untouched.
    if (cbf != nullptr && !Decision(l, cbf + cbfIncrement))
        return 0;
    // endIdx must not be below startIdx, and the span must not exceed the 64 entries of positions.
    // A block from 1 to 15 has 15 coefficients.
    const uint32_t numCoeff = endIdx - startIdx + 1;
    uint8_t positions[64];
    uint32_t n = 0, i = 0;
    // Stops one short of the final position, which has no flags of its own: if no last flag was
    // met before it, it must be significant.
    for (; i + 1 < numCoeff; ++i) {
        // The 4x4 and chroma DC blocks have one context per position; the 8x8 block has more
        // positions than contexts and shares them through the tables.
        if (!Decision(l, significant + (kBlock8x8 ? kZetH264CabacSignificant8x8[i] : i)))
            continue;
        positions[n++] = (uint8_t)i;
        // Leaving here keeps i + 1 below numCoeff, and the test after the loop relies on that to
        // tell this exit from running to the end.
        if (Decision(l, last + (kBlock8x8 ? kZetH264CabacLast8x8[i] : i)))
            break;
    }
    // Also covers a block of one coefficient, where the loop does not run at all. From here on n
    // is at least 1.
    if (i + 1 >= numCoeff) // no last flag: the final coefficient is significant
        positions[n++] = (uint8_t)(numCoeff - 1);
    uint32_t equal1 = 0, greater1 = 0;
    // Levels are sent from the highest scan position down, as the contexts adapt to magnitudes
    // that tend to grow towards the low frequencies.
    for (uint32_t k = n; k-- > 0;) {
        // Offset 1 to 4 grows with the ones seen so far; after the first larger level it stays 0.
        // For levels 1, 1, 3, 1 in decoding order the offsets are 1, 2, 3, 0.
        const uint32_t first = greater1 != 0 ? 0 : std::min(4u, 1 + equal1);
        uint32_t magnitude = 1;
        if (Decision(l, level + first)) {
            // Offsets 5 to 9, by the number of larger levels so far. A chroma DC block has four
            // levels at most, so it does not get as far as offset 9.
            ZetH264CabacContext *rest = level + 5 + std::min(4u, greater1);
            uint32_t prefix = 1;
            while (prefix < 14 && Decision(l, rest))
                ++prefix;
            // The prefix counts the one bins including the first, so a level of 3 has prefix 2. At
            // 14 no closing zero follows; the base is then 15 and the suffix is added to it.
            magnitude = prefix + 1;
            // Levels fit 16 bits: an order above 16 is damage.
            if (prefix == 14)
                magnitude += ExpGolombBypass(l, 0, 16);
        }
        const bool negative = Bypass(l) != 0;
        // positions are relative to startIdx, so it is added back before the scan lookup. Only
        // nonzero levels are placed; the caller has to clear array beforehand if the other
        // coefficients are to read as zero.
        PlaceLevel(array, stride, positions[k] + startIdx, kScan,
                   (int16_t)(negative ? -(int32_t)magnitude : (int32_t)magnitude));
        // Updated after the level is decoded, since both context choices depend on the levels
        // before the current one.
        if (magnitude == 1)
            ++equal1;
        else
            ++greater1;
    }
    *count = (uint8_t)n;
    return 1;
}

} // namespace

// The block kind follows from endIdx alone: 63 is an 8x8 block, 3 is chroma DC, any other value a
// 4x4 block. Returns 1 for a coded block and 0 otherwise, with count set to the number of nonzero
// levels.
uint32_t ZetH264CabacDecodeResidualBlock(ZetH264CabacEngine *e, ZetBitstream *s, ZetH264CabacContext *cbf,
                                         uint32_t cbfIncrement, ZetH264CabacContext *significant,
                                         ZetH264CabacContext *last, ZetH264CabacContext *level, int16_t *array,
                                         int32_t stride, uint32_t startIdx, uint32_t endIdx, uint8_t *count) {
    // One load and one store frame the whole block. The scan is a template argument, so its tests
    // are settled at compile time rather than for each bin.
    Local l(e, s);
    uint32_t coded;
    if (endIdx == 63)
        coded = ResidualBlock<Scan::ZigZag8x8>(l, cbf, cbfIncrement, significant, last, level, array, stride, startIdx,
                                               endIdx, count);
    else if (endIdx == 3)
        coded = ResidualBlock<Scan::ChromaDc>(l, cbf, cbfIncrement, significant, last, level, array, stride, startIdx,
                                              endIdx, count);
    else
        coded = ResidualBlock<Scan::ZigZag4x4>(l, cbf, cbfIncrement, significant, last, level, array, stride, startIdx,
                                               endIdx, count);
    l.Store(e, s);
    return coded;
}

// Returns 0..2, the number of available neighbours that use the 8x8 transform. a and b are read
// only when their bit in neighbourByte is set, so the pointer of an absent neighbour is not
// followed.
uint32_t ZetH264CabacCtxIdxIncFromNeighbours(uint8_t neighbourByte, const ZetH264MbData *a, const ZetH264MbData *b) {
    return ((neighbourByte & ZET_H264_NEIGHBOUR_LEFT) && a->transformSize8x8Flag ? 1u : 0u) +
           ((neighbourByte & ZET_H264_NEIGHBOUR_TOP) && b->transformSize8x8Flag ? 1u : 0u);
}

// The left entry counts 1 and the one above counts 2, giving 0..3. The cache has four entries per
// row, so position must be at least 4. Zero and negative entries add nothing.
uint32_t ZetH264CabacRefIdxCtxIdxInc(const int16_t *refCtxCache, uint32_t position) {
    return (refCtxCache[position - 1] > 0 ? 1u : 0u) + (refCtxCache[position - 4] > 0 ? 2u : 0u);
}

namespace {

// Sums up to 2 give 0, 3 to 32 give 1, and 33 or more give 2.
uint32_t MvdIncrement(int32_t sum) { return sum < 3 ? 0 : sum <= 32 ? 1 : 2; }

} // namespace

// Adds the magnitudes of the left and upper differences, so opposite signs do not cancel: -20 and
// 13 make 33 and give 2. This cache has six entries per row, unlike the reference index cache, and
// position must be at least 6.
uint32_t ZetH264CabacMvdCtxIdxIncX(const ZetH264MotionVector *mvdCache, uint32_t position) {
    return MvdIncrement(std::abs(mvdCache[position - 1].x) + std::abs(mvdCache[position - 6].x));
}

// The vertical counterpart, with its own sum: the two components of one vector can get different
// increments.
uint32_t ZetH264CabacMvdCtxIdxIncY(const ZetH264MotionVector *mvdCache, uint32_t position) {
    return MvdIncrement(std::abs(mvdCache[position - 1].y) + std::abs(mvdCache[position - 6].y));
}
