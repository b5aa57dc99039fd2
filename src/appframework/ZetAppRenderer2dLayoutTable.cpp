// The arrangements of the tile layout engine, 502 in all. Per row: equal grids,
// one to three large tiles beside rows or columns of small ones, two or three size
// classes, and the offset rows (one above two, two above three, ...) that may not be
// transposed. Tiles are listed largest first; the order within a row decides ties.
#include "appframework/ZetAppRenderer2dLayout.h"

namespace {

// clang-format off
const ZetAppRenderer2dLayoutTile kTiles1_0[] = {{0, 0, 1}};
// The braces follow the field order of the candidate struct: grid width, grid height, fills,
// upright, transposed, reserved, tiles. The tile pointer carries no length, so the row number is
// the promise that N tiles can be read from it: an array used in row N must hold N entries. Here
// one tile on a 1 x 1 grid gives exactly the tile aspect, and exchanging x and y changes nothing.
const ZetAppRenderer2dLayoutCandidate kRow1[] = {
    {1, 1, 1, 1, 1, 0, kTiles1_0},
};
// Exchanging x and y moves tile 1 from (1, 0) to (0, 1), so one entry serves both side by side and
// stacked. Since a cell keeps the tile aspect in either form, the ratio is grid width times aspect
// width to grid height times aspect height: for 16:9 tiles the upright 2 x 1 grid is 32:9, the
// transposed 1 x 2 grid 16:18.
const ZetAppRenderer2dLayoutTile kTiles2_0[] = {{0, 0, 1}, {1, 0, 1}};
// This single entry is the whole choice for two tiles, so a two-tile layout is one of its two
// orientations. Both orientation flags are set, and the grid has no empty cell: two tiles of one
// cell cover the 2 cells of the 2 x 1 grid.
const ZetAppRenderer2dLayoutCandidate kRow2[] = {
    {2, 1, 1, 1, 1, 0, kTiles2_0},
};
// One tile centred above two. The tiles are 2 cells wide although they are equal, because the
// centring needs a shift of half a tile and coordinates are whole cells: x = 1 is that half tile.
// The three tiles cover 12 of the 16 cells, leaving columns 0 and 3 of the upper two rows empty.
const ZetAppRenderer2dLayoutTile kTiles3_0[] = {{1, 0, 2}, {0, 2, 2}, {2, 2, 2}};
// A tile of 2 x 2 cells beside a column of two single cells: 4 + 1 + 1 = 6 cells, the full 3 x 2
// grid. Transposed, the same entry becomes a large tile above a row of two on a 2 x 3 grid. The
// drop in size comes right after tile 0, so it suits the equal-groups test with e = 0.
const ZetAppRenderer2dLayoutTile kTiles3_1[] = {{0, 0, 2}, {2, 0, 1}, {2, 1, 1}};
// A strip of three equal tiles. There is no drop in size anywhere in the list, so the array index
// alone tells the tiles apart: upright they run left to right, transposed the same indices run top
// to bottom on a 1 x 3 grid.
const ZetAppRenderer2dLayoutTile kTiles3_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
// The centred arrangement has fills and transposed at 0. Exchanging x and y would turn its
// half-tile row shift into a half-tile column shift, with tile 0 at (0, 1) beside two stacked
// tiles. The other two entries cover their grids and carry both flags. A 4 x 4 grid has the ratio
// of one tile: for 16:9 that is 64:36, which reduces to 16:9.
const ZetAppRenderer2dLayoutCandidate kRow3[] = {
    {4, 4, 0, 1, 0, 0, kTiles3_0},
    {3, 2, 1, 1, 1, 0, kTiles3_1},
    {3, 1, 1, 1, 1, 0, kTiles3_2},
};
// The 2 x 2 grid keeps its shape when transposed, but the tiles do not keep their places: tile 1
// goes from (1, 0) to (0, 1) and tile 2 the other way. The list is in reading order, so the
// transposed form counts down the columns instead.
const ZetAppRenderer2dLayoutTile kTiles4_0[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
// Tile 0 takes 3 x 3 cells so that three single tiles stack exactly to its height: 9 + 3 = 12
// cells on a 4 x 3 grid. The general rule for one large tile with k small ones in a single column
// is a size of k and a grid of k + 1 by k.
const ZetAppRenderer2dLayoutTile kTiles4_1[] = {{0, 0, 3}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}};
// Three size classes, 3, 2 and 1, fill 9 + 4 + 1 + 1 = 15 cells of a 5 x 3 grid. The two single
// tiles lie below the tile of size 2 and together match its width. With three sizes in the list no
// value of e can split it into two groups of one size each, so the equal-groups test rules it out.
const ZetAppRenderer2dLayoutTile kTiles4_2[] = {{0, 0, 3}, {3, 0, 2}, {3, 2, 1}, {4, 2, 1}};
// Two tiles of size 2 and a column of two singles: 4 + 4 + 1 + 1 = 10 cells, the whole 5 x 2 grid.
// The size drops after index 1, so the two groups of the equal-groups test meet here at e = 1,
// where the 4 x 3 arrangement above has its drop at e = 0.
const ZetAppRenderer2dLayoutTile kTiles4_3[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {4, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles4_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
// Upright, the grids widen from entry to entry: 2:2, 4:3, 5:3, 5:2, 4:1 in units of the tile
// aspect. The transposed forms add the inverse ratios 3:4, 3:5, 2:5 and 1:4, so four tiles have
// arrangements from a quarter of the tile aspect up to four times it. No two upright ratios are
// equal in this row.
const ZetAppRenderer2dLayoutCandidate kRow4[] = {
    {2, 2, 1, 1, 1, 0, kTiles4_0},
    {4, 3, 1, 1, 1, 0, kTiles4_1},
    {5, 3, 1, 1, 1, 0, kTiles4_2},
    {5, 2, 1, 1, 1, 0, kTiles4_3},
    {4, 1, 1, 1, 1, 0, kTiles4_4},
};
// One tile of size 4 beside a column of four: 16 + 4 = 20 cells on a 5 x 4 grid. Exchanging x and
// y gives exactly the tiles of kTiles5_7 in the same index order, so the row reaches the picture
// with the strip below both by transposing this entry and by using that one as drawn.
const ZetAppRenderer2dLayoutTile kTiles5_0[] = {{0, 0, 4}, {4, 0, 1}, {4, 1, 1}, {4, 2, 1}, {4, 3, 1}};
// Two tiles centred above three, in tiles of 2 x 2 cells. The lower row needs 3 * 2 = 6 columns,
// the upper one 2 * 2 = 4, so the upper row starts at x = 1 and leaves one empty column on either
// side. That is 20 covered cells of 24, and the entry has fills at 0.
const ZetAppRenderer2dLayoutTile kTiles5_1[] = {{1, 0, 2}, {3, 0, 2}, {0, 2, 2}, {2, 2, 2}, {4, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles5_2[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles5_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles5_4[] = {{0, 0, 2}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}};
// A large tile above a 2 x 2 block of small ones. Transposing gives the same rectangles as
// kTiles5_5, but not the same numbering: the block is listed row by row here, so after the
// exchange tile 2 lies below tile 1, while kTiles5_5 has tile 2 to the right of tile 1. Both
// arrays are therefore distinct as to which tile lands where.
const ZetAppRenderer2dLayoutTile kTiles5_5[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles5_6[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {6, 1, 1}};
// Three tiles of size 2 in a row, then a column of two: 3 * 4 + 2 = 14 cells on a 7 x 2 grid. The
// first drop in size is between index 2 and index 3, which gives this row its arrangement for e =
// 2.
const ZetAppRenderer2dLayoutTile kTiles5_7[] = {{0, 0, 4}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles5_8[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles5_9[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {6, 2, 1}, {7, 2, 1}};
// Sizes 3, 3, 2, 1, 1 fill 9 + 9 + 4 + 1 + 1 = 24 cells of an 8 x 3 grid. The last block, from x =
// 6, is 2 cells wide and has the size-2 tile above two singles, 2 + 1 = 3 cells high like the
// tiles beside it. Three sizes keep it out of equal-groups mode.
const ZetAppRenderer2dLayoutTile kTiles5_10[] = {{0, 0, 4}, {0, 4, 2}, {2, 4, 2}, {0, 6, 2}, {2, 6, 2}};
// Every number of kTiles5_4 doubled: the 2 x 4 grid becomes 4 x 8, tile sizes 2 and 1 become 4 and
// 2. The ratio and each tile's share of the grid stay the same, so a comparison by those cannot
// separate the two, and their places in the row decide.
const ZetAppRenderer2dLayoutTile kTiles5_11[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}};
// Two ratios occur twice among the upright forms: 2:4 with 4:8, and 4:2 with 8:4. Such equal
// ratios are where the order of the entries has an effect, so moving an entry is a change of
// behaviour and not of layout alone. The entry at index 1, two above three, differs from the rest
// by its zero fills and transposed flags.
const ZetAppRenderer2dLayoutCandidate kRow5[] = {
    {5, 4, 1, 1, 1, 0, kTiles5_0},
    {6, 4, 0, 1, 0, 0, kTiles5_1},
    {1, 5, 1, 1, 1, 0, kTiles5_2},
    {5, 1, 1, 1, 1, 0, kTiles5_3},
    {2, 4, 1, 1, 1, 0, kTiles5_4},
    {4, 2, 1, 1, 1, 0, kTiles5_5},
    {7, 2, 1, 1, 1, 0, kTiles5_6},
    {4, 5, 1, 1, 1, 0, kTiles5_7},
    {7, 3, 1, 1, 1, 0, kTiles5_8},
    {8, 3, 1, 1, 1, 0, kTiles5_9},
    {4, 8, 1, 1, 1, 0, kTiles5_10},
    {8, 4, 1, 1, 1, 0, kTiles5_11},
};
// A large tile in the top left corner with an L of five singles around it: 4 + 5 = 9 cells, the
// full 3 x 3 grid. Transposing keeps the outline but moves the numbers: tiles 1 and 2 run down the
// right side when upright and along the bottom when transposed.
const ZetAppRenderer2dLayoutTile kTiles6_0[] = {{0, 0, 2}, {2, 0, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}};
// Listed row by row on a 3 x 2 grid. Its transposed form is a 2 x 3 grid numbered down the
// columns, with tile 1 at (0, 1). That is not the same as kTiles6_4, a 2 x 3 grid numbered along
// the rows, with tile 1 at (1, 0), so the two entries place the tiles differently at equal ratio.
const ZetAppRenderer2dLayoutTile kTiles6_1[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}};
// Two large tiles above a row of four: 2 * 4 + 4 = 12 cells on a 4 x 3 grid. The small row matches
// because each large tile is exactly two singles wide. Sizes drop after index 1, so it meets the
// equal-groups rule for e = 1.
const ZetAppRenderer2dLayoutTile kTiles6_2[] = {{0, 0, 2}, {2, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_3[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_4[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_6[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {4, 1, 1}, {5, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_7[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {9, 0, 1}, {9, 1, 1}, {9, 2, 1}};
// The large tile has size 5 so that five singles lie exactly below it: 25 + 5 = 30 cells on a 5 x
// 6 grid. kTiles6_9 is the same list with x and y exchanged, index for index, so the transposed
// form of one coincides with the upright form of the other.
const ZetAppRenderer2dLayoutTile kTiles6_8[] = {{0, 0, 5}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_9[] = {{0, 0, 5}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}};
// kTiles6_0 with every number doubled, on a 6 x 6 grid; kTiles6_15 is the same picture tripled, on
// 9 x 9. All three reduce to the ratio 1:1 with tile 0 on two thirds of the width. To keep them
// one picture, a change to one has to be scaled into the other two.
const ZetAppRenderer2dLayoutTile kTiles6_10[] = {{0, 0, 4}, {4, 0, 2}, {4, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles6_11[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_12[] = {{0, 0, 4}, {4, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles6_13[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {10, 0, 2}, {8, 2, 2}, {10, 2, 2}};
// Two tiles of size 5 and a block two cells wide: two tiles of size 2, then a pair of singles, 2 +
// 2 + 1 = 5 cells high. The sum 25 + 25 + 4 + 4 + 1 + 1 = 60 is the full 12 x 5 grid. The three
// sizes exclude it when equal groups are asked for.
const ZetAppRenderer2dLayoutTile kTiles6_14[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 2}, {10, 2, 2}, {10, 4, 1}, {11, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_15[] = {{0, 0, 6}, {6, 0, 3}, {6, 3, 3}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}};
const ZetAppRenderer2dLayoutTile kTiles6_16[] = {{0, 0, 6}, {6, 0, 6}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {9, 6, 3}};
const ZetAppRenderer2dLayoutTile kTiles6_17[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 3}, {15, 0, 3}, {12, 3, 3}, {15, 3, 3}};
// The doubled form of kTiles6_7: three tiles of size 6 with a column of three of size 2, on 20 x 6
// instead of 10 x 3. The column still matches the height, 3 * 2 = 6, and the drop in size is still
// after index 2.
const ZetAppRenderer2dLayoutTile kTiles6_18[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 2}, {18, 2, 2}, {18, 4, 2}};
// The strip of kTiles6_3 counted from the bottom: tile 0 is at y = 5 and tile 5 at y = 0. Grid and
// sizes are unchanged and only the index order along the strip turns round. Transposed, tile 0
// comes to lie at the right end, x = 5.
const ZetAppRenderer2dLayoutTile kTiles6_19[] = {{0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles6_20[] = {{0, 2, 1}, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1}};
// A mirror image keeps x and replaces y by grid height - y - size. For the 3 x 2 grid of
// kTiles6_1, tile 0 goes from y = 0 to 2 - 0 - 1 = 1. The lower row thus comes first in the list
// while the indices still run left to right.
const ZetAppRenderer2dLayoutTile kTiles6_21[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
// The last three entries have the same grids as earlier ones, 1 x 6, 2 x 3 and 3 x 2, and differ
// in tile positions alone. Since their ratios are equal, place in the row is what ranks them: they
// come after their counterparts. The scaled grids 6 x 6, 9 x 9, 8 x 6, 12 x 9, 12 x 4, 18 x 6 and
// 20 x 6 tie with smaller ones in the same way.
const ZetAppRenderer2dLayoutCandidate kRow6[] = {
    {3, 3, 1, 1, 1, 0, kTiles6_0},
    {3, 2, 1, 1, 1, 0, kTiles6_1},
    {4, 3, 1, 1, 1, 0, kTiles6_2},
    {1, 6, 1, 1, 1, 0, kTiles6_3},
    {2, 3, 1, 1, 1, 0, kTiles6_4},
    {6, 1, 1, 1, 1, 0, kTiles6_5},
    {6, 2, 1, 1, 1, 0, kTiles6_6},
    {10, 3, 1, 1, 1, 0, kTiles6_7},
    {5, 6, 1, 1, 1, 0, kTiles6_8},
    {6, 5, 1, 1, 1, 0, kTiles6_9},
    {6, 6, 1, 1, 1, 0, kTiles6_10},
    {9, 4, 1, 1, 1, 0, kTiles6_11},
    {8, 6, 1, 1, 1, 0, kTiles6_12},
    {12, 4, 1, 1, 1, 0, kTiles6_13},
    {12, 5, 1, 1, 1, 0, kTiles6_14},
    {9, 9, 1, 1, 1, 0, kTiles6_15},
    {12, 9, 1, 1, 1, 0, kTiles6_16},
    {18, 6, 1, 1, 1, 0, kTiles6_17},
    {20, 6, 1, 1, 1, 0, kTiles6_18},
    {1, 6, 1, 1, 1, 0, kTiles6_19},
    {2, 3, 1, 1, 1, 0, kTiles6_20},
    {3, 2, 1, 1, 1, 0, kTiles6_21},
};
// Three tiles above four. The lower row is 4 * 2 = 8 cells wide and the upper one 6, so it is
// inset by one cell, half a tile, on either side. Seven tiles of 4 cells cover 28 of the 32 cells;
// the corner columns 0 and 7 of the upper two rows stay empty.
const ZetAppRenderer2dLayoutTile kTiles7_0[] = {{1, 0, 2}, {3, 0, 2}, {5, 0, 2}, {0, 2, 2}, {2, 2, 2}, {4, 2, 2}, {6, 2, 2}};
// The counterpart with the longer row on top. The outline of empty cells moves to the lower two
// rows, and the list stays in reading order, so tiles 0 to 3 are the upper row here where the
// previous array has 0 to 2. Grid and flags are equal, and the order in the row ranks the two.
const ZetAppRenderer2dLayoutTile kTiles7_1[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 2}, {1, 2, 2}, {3, 2, 2}, {5, 2, 2}};
// A tile of size 2 above three rows of two: 4 + 6 = 10 cells on a 2 x 5 grid. Under transposition
// its rectangles are those of kTiles7_5, with the singles numbered column by column there instead
// of row by row.
const ZetAppRenderer2dLayoutTile kTiles7_2[] = {{0, 0, 2}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_3[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_5[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_6[] = {{0, 0, 3}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_7[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {3, 1, 1}, {4, 1, 1}, {3, 2, 1}, {4, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_8[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {6, 1, 1}, {7, 1, 1}};
// The order by size overrides the reading order here. Tile 1 is the size-2 tile at y = 4, listed
// before the three singles at y = 3 that lie above it. The grid is 3 x 6: 9 cells on top, a row of
// 3, then 4 + 2 beside each other, 18 in all.
const ZetAppRenderer2dLayoutTile kTiles7_9[] = {{0, 0, 3}, {0, 4, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {2, 4, 1}, {2, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_10[] = {{0, 0, 3}, {4, 0, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}};
// Sizes halve from band to band: one tile of 4, two of 2, four of 1, each band 4 cells wide. The
// heights add up to 4 + 2 + 1 = 7 and the cells to 16 + 8 + 4 = 28. Exchanging x and y gives
// kTiles7_12 with the same indices.
const ZetAppRenderer2dLayoutTile kTiles7_11[] = {{0, 0, 4}, {0, 4, 2}, {2, 4, 2}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_12[] = {{0, 0, 4}, {4, 0, 2}, {4, 2, 2}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {6, 3, 1}};
// The picture of kTiles7_5 at double scale, on 10 x 4 cells. A size-4 tile stands beside a block
// of three columns and two rows of size 2: 16 + 6 * 4 = 40 cells. With sizes 4 and 2 alone it
// still has two groups, so it passes the same equal-groups test, e = 0.
const ZetAppRenderer2dLayoutTile kTiles7_13[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {8, 0, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles7_14[] = {{0, 0, 6}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_15[] = {{0, 0, 6}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {6, 3, 1}, {6, 4, 1}, {6, 5, 1}};
// Three tiles of size 4 and a column of four singles: 48 + 4 = 52 cells on a 13 x 4 grid. It
// answers the same case as kTiles7_8, e = 2, but its ratio is 13:4 against 8:2, since the four
// small tiles take one narrow column here and a 2 x 2 block there.
const ZetAppRenderer2dLayoutTile kTiles7_16[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 1}, {12, 1, 1}, {12, 2, 1}, {12, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_17[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 1}, {10, 1, 1}, {10, 2, 1}, {10, 3, 1}, {10, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_18[] = {{0, 0, 6}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {0, 8, 2}, {2, 8, 2}, {4, 8, 2}};
const ZetAppRenderer2dLayoutTile kTiles7_19[] = {{0, 0, 6}, {6, 0, 2}, {8, 0, 2}, {6, 2, 2}, {8, 2, 2}, {6, 4, 2}, {8, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles7_20[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 2}, {14, 0, 2}, {12, 2, 2}, {14, 2, 2}};
// kTiles7_8 tripled, while kTiles7_20 is the same picture doubled. The grids 8 x 2, 16 x 4 and 24
// x 6 all reduce to 4:1, and three quarters of the width belong to tiles 0 to 2 in each of them.
const ZetAppRenderer2dLayoutTile kTiles7_21[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 3}, {21, 0, 3}, {18, 3, 3}, {21, 3, 3}};
const ZetAppRenderer2dLayoutTile kTiles7_22[] = {{0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
// The mirror of kTiles7_2 on a 2 x 5 grid, by the rule grid height - y - size: the large tile goes
// to 5 - 0 - 2 = 3, the pair at y = 2 stays at 5 - 2 - 1 = 2. The size has to be part of the sum,
// or a large tile would reach past the bottom edge.
const ZetAppRenderer2dLayoutTile kTiles7_23[] = {{0, 3, 2}, {0, 2, 1}, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_24[] = {{0, 0, 2}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_25[] = {{0, 2, 3}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_26[] = {{0, 0, 3}, {3, 2, 1}, {4, 2, 1}, {3, 1, 1}, {4, 1, 1}, {3, 0, 1}, {4, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles7_27[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 1, 1}, {7, 1, 1}, {6, 0, 1}, {7, 0, 1}};
// The mirror of kTiles7_9. The two larger tiles move by different amounts, from y = 0 to 6 - 0 - 3
// = 3 and from y = 4 to 6 - 4 - 2 = 0, so the tile of size 3 is now below. It still comes first in
// the list, because the order goes by size and not by position.
const ZetAppRenderer2dLayoutTile kTiles7_28[] = {{0, 3, 3}, {0, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {2, 1, 1}, {2, 0, 1}};
// Two centred arrangements lead the row, followed by those that cover their grids, and the
// bottom-up variants close it. The grids 5 x 3 and 10 x 6, or 3 x 5 and 6 x 10, are equal ratios.
// A new arrangement needs both its tile array and its line here: an array that no line names is
// not reachable through the table.
const ZetAppRenderer2dLayoutCandidate kRow7[] = {
    {8, 4, 0, 1, 0, 0, kTiles7_0},
    {8, 4, 0, 1, 0, 0, kTiles7_1},
    {2, 5, 1, 1, 1, 0, kTiles7_2},
    {1, 7, 1, 1, 1, 0, kTiles7_3},
    {7, 1, 1, 1, 1, 0, kTiles7_4},
    {5, 2, 1, 1, 1, 0, kTiles7_5},
    {3, 5, 1, 1, 1, 0, kTiles7_6},
    {5, 3, 1, 1, 1, 0, kTiles7_7},
    {8, 2, 1, 1, 1, 0, kTiles7_8},
    {3, 6, 1, 1, 1, 0, kTiles7_9},
    {6, 3, 1, 1, 1, 0, kTiles7_10},
    {4, 7, 1, 1, 1, 0, kTiles7_11},
    {7, 4, 1, 1, 1, 0, kTiles7_12},
    {10, 4, 1, 1, 1, 0, kTiles7_13},
    {6, 7, 1, 1, 1, 0, kTiles7_14},
    {7, 6, 1, 1, 1, 0, kTiles7_15},
    {13, 4, 1, 1, 1, 0, kTiles7_16},
    {11, 5, 1, 1, 1, 0, kTiles7_17},
    {6, 10, 1, 1, 1, 0, kTiles7_18},
    {10, 6, 1, 1, 1, 0, kTiles7_19},
    {16, 4, 1, 1, 1, 0, kTiles7_20},
    {24, 6, 1, 1, 1, 0, kTiles7_21},
    {1, 7, 1, 1, 1, 0, kTiles7_22},
    {2, 5, 1, 1, 1, 0, kTiles7_23},
    {5, 2, 1, 1, 1, 0, kTiles7_24},
    {3, 5, 1, 1, 1, 0, kTiles7_25},
    {5, 3, 1, 1, 1, 0, kTiles7_26},
    {8, 2, 1, 1, 1, 0, kTiles7_27},
    {3, 6, 1, 1, 1, 0, kTiles7_28},
};
// A strip of eight in one column. Its transposed form, an 8 x 1 grid with tile i at x = i, equals
// kTiles8_4 index for index. The ratios are at opposite ends of the row: one eighth of the tile
// aspect as drawn, eight times the tile aspect when transposed.
const ZetAppRenderer2dLayoutTile kTiles8_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}};
// The L shape one size up from six tiles: a tile of size k with 2k + 1 singles around it fills a
// square of k + 1. For k = 3 that is 9 + 7 = 16 cells on 4 x 4, and eight tiles in all. The right
// side is listed before the bottom row.
const ZetAppRenderer2dLayoutTile kTiles8_1[] = {{0, 0, 3}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_5[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}};
// Two tiles of size 3 above a row of six: 18 + 6 = 24 cells on a 6 x 4 grid. kTiles8_7 uses the
// same sizes with the six singles as a block at the right, on 8 x 3. Both have their drop after
// index 1, so for e = 1 there is a choice between the ratios 3:2 and 8:3.
const ZetAppRenderer2dLayoutTile kTiles8_6[] = {{0, 0, 3}, {3, 0, 3}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_7[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {7, 0, 1}, {6, 1, 1}, {7, 1, 1}, {6, 2, 1}, {7, 2, 1}};
// The block right of x = 6 is a small L shape of its own: a size-2 tile with five singles around
// it, 4 + 5 = 9 cells, as high as the two size-3 tiles. Together that is 27 cells on a 9 x 3 grid.
// The singles at x = 8 come first, then those at y = 2.
const ZetAppRenderer2dLayoutTile kTiles8_8[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {8, 0, 1}, {8, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_9[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {8, 0, 2}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}};
// Columns of falling size: two tiles of 4, a column of two tiles of 2, a column of four singles,
// each 4 cells high. The widths add up to 4 + 4 + 2 + 1 = 11, the cells to 32 + 8 + 4 = 44. Three
// sizes, hence not for equal groups.
const ZetAppRenderer2dLayoutTile kTiles8_10[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {8, 2, 2}, {10, 0, 1}, {10, 1, 1}, {10, 2, 1}, {10, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_11[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {10, 0, 2}, {12, 0, 2}, {8, 2, 2}, {10, 2, 2}, {12, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles8_12[] = {{0, 0, 6}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}};
// The height of a single column of small tiles fixes the size of the large ones: six singles need
// tiles of size 6, which gives 72 + 6 = 78 cells on 13 x 6. With three large tiles there are five
// singles left, so kTiles8_14 uses size 5 and the grid 16 x 5.
const ZetAppRenderer2dLayoutTile kTiles8_13[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 1}, {12, 1, 1}, {12, 2, 1}, {12, 3, 1}, {12, 4, 1}, {12, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_14[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 5}, {15, 0, 1}, {15, 1, 1}, {15, 2, 1}, {15, 3, 1}, {15, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_15[] = {{0, 0, 6}, {6, 0, 6}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles8_16[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 2}, {14, 0, 2}, {12, 2, 2}, {14, 2, 2}, {12, 4, 2}, {14, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles8_17[] = {{0, 7, 1}, {0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_18[] = {{0, 3, 1}, {1, 3, 1}, {0, 2, 1}, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_19[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_20[] = {{0, 0, 2}, {2, 0, 2}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}};
// The mirrored L shape: the large tile sits at y = 1 and the row of four singles is on top. Within
// the right column the indices run upwards, y = 3, 2, 1, since the list order of kTiles8_1 is kept
// and just the y values change, by 4 - y - size.
const ZetAppRenderer2dLayoutTile kTiles8_21[] = {{0, 1, 3}, {3, 3, 1}, {3, 2, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_22[] = {{0, 1, 3}, {3, 1, 3}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_23[] = {{0, 0, 3}, {3, 0, 3}, {6, 2, 1}, {7, 2, 1}, {6, 1, 1}, {7, 1, 1}, {6, 0, 1}, {7, 0, 1}};
// The two tiles of size 3 do not move when this 9 x 3 grid is mirrored, because they are as high
// as the grid: 3 - 0 - 3 = 0. Only the block at the right turns over, with its size-2 tile going
// from y = 0 to 3 - 0 - 2 = 1.
const ZetAppRenderer2dLayoutTile kTiles8_24[] = {{0, 0, 3}, {3, 0, 3}, {6, 1, 2}, {8, 2, 1}, {8, 1, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_25[] = {{0, 0, 3}, {3, 0, 3}, {6, 1, 2}, {8, 1, 2}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_26[] = {{0, 0, 4}, {4, 0, 4}, {8, 2, 2}, {8, 0, 2}, {10, 3, 1}, {10, 2, 1}, {10, 1, 1}, {10, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_27[] = {{0, 0, 4}, {4, 0, 4}, {8, 2, 2}, {10, 2, 2}, {12, 2, 2}, {8, 0, 2}, {10, 0, 2}, {12, 0, 2}};
const ZetAppRenderer2dLayoutTile kTiles8_28[] = {{0, 2, 6}, {6, 6, 2}, {6, 4, 2}, {6, 2, 2}, {0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 2}};
const ZetAppRenderer2dLayoutTile kTiles8_29[] = {{0, 0, 6}, {6, 0, 6}, {12, 5, 1}, {12, 4, 1}, {12, 3, 1}, {12, 2, 1}, {12, 1, 1}, {12, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_30[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 5}, {15, 4, 1}, {15, 3, 1}, {15, 2, 1}, {15, 1, 1}, {15, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles8_31[] = {{0, 2, 6}, {6, 2, 6}, {0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 2}, {8, 0, 2}, {10, 0, 2}};
const ZetAppRenderer2dLayoutTile kTiles8_32[] = {{0, 0, 6}, {6, 0, 6}, {12, 4, 2}, {14, 4, 2}, {12, 2, 2}, {14, 2, 2}, {12, 0, 2}, {14, 0, 2}};
// The tile positions are those of kTiles8_16, but the entry names a grid one column wider, 17 x 6.
// The tiles cover 72 + 24 = 96 of the 102 cells and column 16 stays empty, which makes the ratio
// 17:6 instead of 16:6. The matching entry has fills at 0.
const ZetAppRenderer2dLayoutTile kTiles8_33[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 2}, {14, 0, 2}, {12, 2, 2}, {14, 2, 2}, {12, 4, 2}, {14, 4, 2}};
// The same tile positions as in kTiles8_32, small block counted from the bottom row up, on the 17
// x 6 grid with its empty last column. In the transposed form the empty strip becomes row 16 at
// the bottom of a 6 x 17 grid.
const ZetAppRenderer2dLayoutTile kTiles8_34[] = {{0, 0, 6}, {6, 0, 6}, {12, 4, 2}, {14, 4, 2}, {12, 2, 2}, {14, 2, 2}, {12, 0, 2}, {14, 0, 2}};
// Entries from index 17 to 32 are the bottom-up variants of the first 17, though not in the same
// sequence: the 7 x 2 grid comes before the 4 x 4 one there. An index in one half therefore does
// not map to the other by adding 17. The last two entries, with 17 columns, are the ones with
// fills at 0.
const ZetAppRenderer2dLayoutCandidate kRow8[] = {
    {1, 8, 1, 1, 1, 0, kTiles8_0},
    {4, 4, 1, 1, 1, 0, kTiles8_1},
    {2, 4, 1, 1, 1, 0, kTiles8_2},
    {4, 2, 1, 1, 1, 0, kTiles8_3},
    {8, 1, 1, 1, 1, 0, kTiles8_4},
    {7, 2, 1, 1, 1, 0, kTiles8_5},
    {6, 4, 1, 1, 1, 0, kTiles8_6},
    {8, 3, 1, 1, 1, 0, kTiles8_7},
    {9, 3, 1, 1, 1, 0, kTiles8_8},
    {10, 3, 1, 1, 1, 0, kTiles8_9},
    {11, 4, 1, 1, 1, 0, kTiles8_10},
    {14, 4, 1, 1, 1, 0, kTiles8_11},
    {8, 8, 1, 1, 1, 0, kTiles8_12},
    {13, 6, 1, 1, 1, 0, kTiles8_13},
    {16, 5, 1, 1, 1, 0, kTiles8_14},
    {12, 8, 1, 1, 1, 0, kTiles8_15},
    {16, 6, 1, 1, 1, 0, kTiles8_16},
    {1, 8, 1, 1, 1, 0, kTiles8_17},
    {2, 4, 1, 1, 1, 0, kTiles8_18},
    {4, 2, 1, 1, 1, 0, kTiles8_19},
    {7, 2, 1, 1, 1, 0, kTiles8_20},
    {4, 4, 1, 1, 1, 0, kTiles8_21},
    {6, 4, 1, 1, 1, 0, kTiles8_22},
    {8, 3, 1, 1, 1, 0, kTiles8_23},
    {9, 3, 1, 1, 1, 0, kTiles8_24},
    {10, 3, 1, 1, 1, 0, kTiles8_25},
    {11, 4, 1, 1, 1, 0, kTiles8_26},
    {14, 4, 1, 1, 1, 0, kTiles8_27},
    {8, 8, 1, 1, 1, 0, kTiles8_28},
    {13, 6, 1, 1, 1, 0, kTiles8_29},
    {16, 5, 1, 1, 1, 0, kTiles8_30},
    {12, 8, 1, 1, 1, 0, kTiles8_31},
    {16, 6, 1, 1, 1, 0, kTiles8_32},
    {17, 6, 0, 1, 1, 0, kTiles8_33},
    {17, 6, 0, 1, 1, 0, kTiles8_34},
};
// Four tiles above five. The rule for k above k + 1 is a grid of 2(k + 1) by 4 cells with the
// upper row starting at x = 1; for k = 4 that is 10 x 4. The covered part is 9 * 4 = 36 cells of
// 40, so four cells stay empty, two at either end of the upper row.
const ZetAppRenderer2dLayoutTile kTiles9_0[] = {{1, 0, 2}, {3, 0, 2}, {5, 0, 2}, {7, 0, 2}, {0, 2, 2}, {2, 2, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles9_1[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 2}, {8, 0, 2}, {1, 2, 2}, {3, 2, 2}, {5, 2, 2}, {7, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles9_2[] = {{0, 0, 2}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_3[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}};
// Nine equal tiles, 3 x 3, with the ratio of a single tile. The shape is unchanged when x and y
// are exchanged, while tiles off the diagonal trade places: tile 1 at (1, 0) goes to (0, 1), where
// tile 3 was.
const ZetAppRenderer2dLayoutTile kTiles9_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}};
// The large tile has two singles beside it and two full rows of three below: 4 + 8 = 12 cells on a
// 3 x 4 grid. Transposed it covers the same rectangles as kTiles9_7, but the small tiles are
// numbered by columns, so tile 2 lies at (1, 2) and not at (3, 0).
const ZetAppRenderer2dLayoutTile kTiles9_6[] = {{0, 0, 2}, {2, 0, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_7[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_8[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}};
// Two large tiles with singles on two sides: a column of two at x = 4 and a row of five at y = 2.
// That is 8 + 7 = 15 cells on 5 x 3. The bottom row runs under the side column as well, so the
// corner cell (4, 2) belongs to the last tile.
const ZetAppRenderer2dLayoutTile kTiles9_9[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_10[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_11[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_12[] = {{0, 0, 4}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_13[] = {{0, 0, 4}, {4, 0, 1}, {5, 0, 1}, {4, 1, 1}, {5, 1, 1}, {4, 2, 1}, {5, 2, 1}, {4, 3, 1}, {5, 3, 1}};
// A size-4 tile above two tiles of size 2 forms a block 4 wide and 6 high, and six singles fill
// the column beside it: 16 + 8 + 6 = 30 cells on a 5 x 6 grid. kTiles9_15 is the exact
// transposition with the same indices.
const ZetAppRenderer2dLayoutTile kTiles9_14[] = {{0, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 0, 1}, {4, 1, 1}, {4, 2, 1}, {4, 3, 1}, {4, 4, 1}, {4, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_15[] = {{0, 0, 4}, {4, 0, 2}, {4, 2, 2}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_16[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {9, 0, 1}, {10, 0, 1}, {9, 1, 1}, {10, 1, 1}, {9, 2, 1}, {10, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_17[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_18[] = {{0, 0, 4}, {4, 0, 2}, {4, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles9_19[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles9_20[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {8, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}};
// Sizes 6, 3 and 1 in bands of 6, 3 and 1 cells in height, each 6 cells wide, since 6 is divisible
// by both smaller sizes. The cells add up to 36 + 18 + 6 = 60 on a 6 x 10 grid. Its transposed
// counterpart is kTiles9_22.
const ZetAppRenderer2dLayoutTile kTiles9_21[] = {{0, 0, 6}, {0, 6, 3}, {3, 6, 3}, {0, 9, 1}, {1, 9, 1}, {2, 9, 1}, {3, 9, 1}, {4, 9, 1}, {5, 9, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_22[] = {{0, 0, 6}, {6, 0, 3}, {6, 3, 3}, {9, 0, 1}, {9, 1, 1}, {9, 2, 1}, {9, 3, 1}, {9, 4, 1}, {9, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_23[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles9_24[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 2}, {14, 0, 2}, {16, 0, 2}, {12, 2, 2}, {14, 2, 2}, {16, 2, 2}};
// kTiles9_7 tripled to a 12 x 9 grid, next to the doubled form kTiles9_19 on 8 x 6. All of them
// reduce to 4:3. Tile sizes are 6 and 3 here, so the drop after index 0 is kept and the
// equal-groups case is the same for the three.
const ZetAppRenderer2dLayoutTile kTiles9_25[] = {{0, 0, 6}, {6, 0, 3}, {9, 0, 3}, {6, 3, 3}, {9, 3, 3}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {9, 6, 3}};
const ZetAppRenderer2dLayoutTile kTiles9_26[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 1}, {18, 1, 1}, {18, 2, 1}, {18, 3, 1}, {18, 4, 1}, {18, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles9_27[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 2}, {20, 0, 2}, {18, 2, 2}, {20, 2, 2}, {18, 4, 2}, {20, 4, 2}};
// The grid 10 x 6 stands here twice with different pictures: kTiles9_20 has sizes 4, 4 and seven
// of 2, kTiles9_22 has 6, 3, 3 and six of 1. Equal grids do not mean equal arrangements, so a
// lookup by grid size would not identify an entry. With equal groups asked for, the one with two
// sizes is left of the pair.
const ZetAppRenderer2dLayoutCandidate kRow9[] = {
    {10, 4, 0, 1, 0, 0, kTiles9_0},
    {10, 4, 0, 1, 0, 0, kTiles9_1},
    {2, 6, 1, 1, 1, 0, kTiles9_2},
    {1, 9, 1, 1, 1, 0, kTiles9_3},
    {3, 3, 1, 1, 1, 0, kTiles9_4},
    {9, 1, 1, 1, 1, 0, kTiles9_5},
    {3, 4, 1, 1, 1, 0, kTiles9_6},
    {4, 3, 1, 1, 1, 0, kTiles9_7},
    {6, 2, 1, 1, 1, 0, kTiles9_8},
    {5, 3, 1, 1, 1, 0, kTiles9_9},
    {6, 3, 1, 1, 1, 0, kTiles9_10},
    {9, 2, 1, 1, 1, 0, kTiles9_11},
    {4, 6, 1, 1, 1, 0, kTiles9_12},
    {6, 4, 1, 1, 1, 0, kTiles9_13},
    {5, 6, 1, 1, 1, 0, kTiles9_14},
    {6, 5, 1, 1, 1, 0, kTiles9_15},
    {11, 3, 1, 1, 1, 0, kTiles9_16},
    {9, 4, 1, 1, 1, 0, kTiles9_17},
    {6, 8, 1, 1, 1, 0, kTiles9_18},
    {8, 6, 1, 1, 1, 0, kTiles9_19},
    {10, 6, 1, 1, 1, 0, kTiles9_20},
    {6, 10, 1, 1, 1, 0, kTiles9_21},
    {10, 6, 1, 1, 1, 0, kTiles9_22},
    {12, 6, 1, 1, 1, 0, kTiles9_23},
    {18, 4, 1, 1, 1, 0, kTiles9_24},
    {12, 9, 1, 1, 1, 0, kTiles9_25},
    {19, 6, 1, 1, 1, 0, kTiles9_26},
    {22, 6, 1, 1, 1, 0, kTiles9_27},
};
const ZetAppRenderer2dLayoutTile kTiles10_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}};
// A large tile with three rows of three below: 9 + 9 = 18 cells on a 3 x 6 grid, half of the area
// for tile 0. The transposed form has the rectangles of kTiles10_8, where the singles are numbered
// row by row across the block.
const ZetAppRenderer2dLayoutTile kTiles10_1[] = {{0, 0, 3}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}};
// Two arrangements share the 4 x 4 grid and the sizes: here the large tiles are side by side above
// the singles, in kTiles10_6 they are stacked on the left. Transposing one gives the rectangles of
// the other, with the singles in a different order. Both split after index 1 and have the tile's
// own ratio.
const ZetAppRenderer2dLayoutTile kTiles10_5[] = {{0, 0, 2}, {2, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_6[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}, {2, 2, 1}, {3, 2, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_7[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_8[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}};
// Bands of 3, 1, 2 and 1 cells in height on a 3 x 7 grid: the large tile, a row of three, a size-2
// tile with two singles beside it, another row of three. The cells are 9 + 4 + 8 = 21. In
// kTiles10_10 the transposed picture has its singles numbered row by row.
const ZetAppRenderer2dLayoutTile kTiles10_9[] = {{0, 0, 3}, {0, 4, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {2, 4, 1}, {2, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_10[] = {{0, 0, 3}, {4, 0, 2}, {3, 0, 1}, {6, 0, 1}, {3, 1, 1}, {6, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}};
// The 4 x 4 square of a size-3 tile and its L of seven singles, with two tiles of size 2 below: 9
// + 7 + 8 = 24 cells on 4 x 6. kTiles10_12 puts the pair to the right of the square instead, and
// both lists name the pair before the singles because of its size.
const ZetAppRenderer2dLayoutTile kTiles10_11[] = {{0, 0, 3}, {0, 4, 2}, {2, 4, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_12[] = {{0, 0, 3}, {4, 0, 2}, {4, 2, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_13[] = {{0, 0, 3}, {4, 0, 2}, {6, 0, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}};
// The L shape for a tile of size 4: 2 * 4 + 1 = 9 singles around it, 16 + 9 = 25 cells on a 5 x 5
// grid. Tile 0 holds 64 percent of the area, against 9 of 16 cells, about 56 percent, in the same
// shape for eight tiles.
const ZetAppRenderer2dLayoutTile kTiles10_14[] = {{0, 0, 4}, {4, 0, 1}, {4, 1, 1}, {4, 2, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_15[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {6, 2, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_16[] = {{0, 0, 4}, {4, 0, 4}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_17[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 1}, {9, 0, 1}, {8, 1, 1}, {9, 1, 1}, {8, 2, 1}, {9, 2, 1}, {8, 3, 1}, {9, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_18[] = {{0, 0, 5}, {0, 6, 2}, {2, 6, 2}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {4, 6, 1}, {4, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_19[] = {{0, 0, 5}, {6, 0, 2}, {6, 2, 2}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}};
// Sizes 4, 4, 3 and 1: the block from x = 8 is an L shape turned round, with its single column on
// the left and the size-3 tile at x = 9. The cells are 16 + 16 + 9 + 7 = 48 on a 12 x 4 grid. The
// row of singles at y = 3 starts at x = 9, as (8, 3) belongs to the column.
const ZetAppRenderer2dLayoutTile kTiles10_20[] = {{0, 0, 4}, {4, 0, 4}, {9, 0, 3}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}, {11, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_21[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {10, 0, 2}, {8, 2, 2}, {10, 2, 2}, {12, 0, 1}, {12, 1, 1}, {12, 2, 1}, {12, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_22[] = {{0, 0, 6}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {0, 8, 1}, {1, 8, 1}, {2, 8, 1}, {3, 8, 1}, {4, 8, 1}, {5, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_23[] = {{0, 0, 6}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}, {8, 4, 1}, {8, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_24[] = {{0, 0, 4}, {4, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}};
// The right block is 4 cells wide: a square of four tiles of size 2, then a row of four singles, 2
// + 2 + 1 = 5 high like the two large tiles. That gives 50 + 16 + 4 = 70 cells on 14 x 5. Size 5
// is what makes an odd height possible with this mix.
const ZetAppRenderer2dLayoutTile kTiles10_25[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 2}, {12, 0, 2}, {10, 2, 2}, {12, 2, 2}, {10, 4, 1}, {11, 4, 1}, {12, 4, 1}, {13, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_26[] = {{0, 0, 6}, {6, 0, 2}, {8, 0, 2}, {10, 0, 2}, {6, 2, 2}, {8, 2, 2}, {10, 2, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles10_27[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 3}, {12, 3, 3}, {15, 0, 1}, {15, 1, 1}, {15, 2, 1}, {15, 3, 1}, {15, 4, 1}, {15, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_28[] = {{0, 9, 1}, {0, 8, 1}, {0, 7, 1}, {0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_29[] = {{0, 4, 1}, {1, 4, 1}, {0, 3, 1}, {1, 3, 1}, {0, 2, 1}, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_30[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_31[] = {{0, 2, 2}, {2, 2, 2}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
// The mirror of kTiles10_6 with its two stacked large tiles: y = 0 becomes 4 - 0 - 2 = 2 and the
// other way round, so the two swap places. As rectangles the picture is the same as before; what
// changes is the index each rectangle has.
const ZetAppRenderer2dLayoutTile kTiles10_32[] = {{0, 2, 2}, {0, 0, 2}, {2, 3, 1}, {3, 3, 1}, {2, 2, 1}, {3, 2, 1}, {2, 1, 1}, {3, 1, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_33[] = {{0, 0, 2}, {2, 0, 2}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_34[] = {{0, 3, 3}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_35[] = {{0, 0, 3}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles10_36[] = {{0, 4, 3}, {0, 1, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {2, 2, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
// Index 5 and index 6 have the same grid and the same sizes and differ in where the pair of large
// tiles lies; both have bottom-up variants further down, on 4 x 4 again. The 8 x 8 grid reduces to
// the same 1:1 ratio, as does 5 x 5, so a window near the tile's own ratio has six entries here
// that match equally well by ratio.
const ZetAppRenderer2dLayoutCandidate kRow10[] = {
    {1, 10, 1, 1, 1, 0, kTiles10_0},
    {3, 6, 1, 1, 1, 0, kTiles10_1},
    {2, 5, 1, 1, 1, 0, kTiles10_2},
    {5, 2, 1, 1, 1, 0, kTiles10_3},
    {10, 1, 1, 1, 1, 0, kTiles10_4},
    {4, 4, 1, 1, 1, 0, kTiles10_5},
    {4, 4, 1, 1, 1, 0, kTiles10_6},
    {8, 2, 1, 1, 1, 0, kTiles10_7},
    {6, 3, 1, 1, 1, 0, kTiles10_8},
    {3, 7, 1, 1, 1, 0, kTiles10_9},
    {7, 3, 1, 1, 1, 0, kTiles10_10},
    {4, 6, 1, 1, 1, 0, kTiles10_11},
    {6, 4, 1, 1, 1, 0, kTiles10_12},
    {8, 3, 1, 1, 1, 0, kTiles10_13},
    {5, 5, 1, 1, 1, 0, kTiles10_14},
    {8, 4, 1, 1, 1, 0, kTiles10_15},
    {8, 5, 1, 1, 1, 0, kTiles10_16},
    {10, 4, 1, 1, 1, 0, kTiles10_17},
    {5, 8, 1, 1, 1, 0, kTiles10_18},
    {8, 5, 1, 1, 1, 0, kTiles10_19},
    {12, 4, 1, 1, 1, 0, kTiles10_20},
    {13, 4, 1, 1, 1, 0, kTiles10_21},
    {6, 9, 1, 1, 1, 0, kTiles10_22},
    {9, 6, 1, 1, 1, 0, kTiles10_23},
    {8, 8, 1, 1, 1, 0, kTiles10_24},
    {14, 5, 1, 1, 1, 0, kTiles10_25},
    {12, 6, 1, 1, 1, 0, kTiles10_26},
    {16, 6, 1, 1, 1, 0, kTiles10_27},
    {1, 10, 1, 1, 1, 0, kTiles10_28},
    {2, 5, 1, 1, 1, 0, kTiles10_29},
    {5, 2, 1, 1, 1, 0, kTiles10_30},
    {4, 4, 1, 1, 1, 0, kTiles10_31},
    {4, 4, 1, 1, 1, 0, kTiles10_32},
    {8, 2, 1, 1, 1, 0, kTiles10_33},
    {3, 6, 1, 1, 1, 0, kTiles10_34},
    {6, 3, 1, 1, 1, 0, kTiles10_35},
    {3, 7, 1, 1, 1, 0, kTiles10_36},
};
// Five above six, on 2 * 6 = 12 columns. Eleven tiles of 4 cells cover 44 of the 48 cells. The
// half-tile shift does not grow with the number of tiles: it is one cell on either side here as in
// the arrangement of three.
const ZetAppRenderer2dLayoutTile kTiles11_0[] = {{1, 0, 2}, {3, 0, 2}, {5, 0, 2}, {7, 0, 2}, {9, 0, 2}, {0, 2, 2}, {2, 2, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}, {10, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles11_1[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 2}, {8, 0, 2}, {10, 0, 2}, {1, 2, 2}, {3, 2, 2}, {5, 2, 2}, {7, 2, 2}, {9, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles11_2[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_3[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_5[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_6[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}};
// Right of two size-3 tiles comes a block 5 cells wide: two tiles of size 2, two singles in the
// column at x = 10, and a row of five singles at y = 2. In cells this is 18 + 8 + 7 = 33 on an 11
// x 3 grid. The corner (10, 2) is the last tile.
const ZetAppRenderer2dLayoutTile kTiles11_7[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {8, 0, 2}, {10, 0, 1}, {10, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}, {10, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_8[] = {{0, 0, 5}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_9[] = {{0, 0, 5}, {5, 0, 1}, {6, 0, 1}, {5, 1, 1}, {6, 1, 1}, {5, 2, 1}, {6, 2, 1}, {5, 3, 1}, {6, 3, 1}, {5, 4, 1}, {6, 4, 1}};
// A row of six singles lies between two tiles of size 3 above and three of size 2 below. Both
// bands are 6 cells wide, as 2 * 3 = 3 * 2, which is why the sizes 3 and 2 can share a grid. The
// heights 3 + 1 + 2 make it 6 x 6, the cells 18 + 6 + 12 = 36.
const ZetAppRenderer2dLayoutTile kTiles11_10[] = {{0, 0, 3}, {3, 0, 3}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_11[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {8, 0, 2}, {10, 0, 2}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}, {10, 2, 1}, {11, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_12[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 1}, {13, 0, 1}, {12, 1, 1}, {13, 1, 1}, {12, 2, 1}, {13, 2, 1}, {12, 3, 1}, {13, 3, 1}};
// The block from x = 10 repeats the pattern of falling sizes: two tiles of 2 stacked, singles down
// the column at x = 12 and along the row at y = 4. The right column has four singles and the
// bottom row three, with the corner in the row. In cells: 50 + 8 + 7 = 65 on 13 x 5.
const ZetAppRenderer2dLayoutTile kTiles11_13[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 2}, {10, 2, 2}, {12, 0, 1}, {12, 1, 1}, {12, 2, 1}, {12, 3, 1}, {10, 4, 1}, {11, 4, 1}, {12, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_14[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 2}, {12, 2, 2}, {12, 4, 2}, {14, 0, 1}, {14, 1, 1}, {14, 2, 1}, {14, 3, 1}, {14, 4, 1}, {14, 5, 1}};
// Sizes 6, 6, 4 and 1: a size-4 tile with two rows of four singles below it, 4 + 2 = 6 cells high.
// The sum 72 + 16 + 8 = 96 fills the 16 x 6 grid. Size 2 is skipped here, which shows that
// neighbouring size classes need not be a factor of two apart.
const ZetAppRenderer2dLayoutTile kTiles11_15[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 4}, {12, 4, 1}, {13, 4, 1}, {14, 4, 1}, {15, 4, 1}, {12, 5, 1}, {13, 5, 1}, {14, 5, 1}, {15, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_16[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 2}, {14, 0, 2}, {16, 0, 2}, {12, 2, 2}, {14, 2, 2}, {16, 2, 2}, {12, 4, 2}, {14, 4, 2}, {16, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles11_17[] = {{0, 10, 1}, {0, 9, 1}, {0, 8, 1}, {0, 7, 1}, {0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_18[] = {{0, 0, 2}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_19[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_20[] = {{0, 0, 3}, {3, 0, 3}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_21[] = {{0, 0, 3}, {3, 0, 3}, {6, 1, 2}, {8, 1, 2}, {10, 2, 1}, {10, 1, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_22[] = {{0, 2, 5}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_23[] = {{0, 0, 5}, {5, 4, 1}, {6, 4, 1}, {5, 3, 1}, {6, 3, 1}, {5, 2, 1}, {6, 2, 1}, {5, 1, 1}, {6, 1, 1}, {5, 0, 1}, {6, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_24[] = {{0, 3, 3}, {3, 3, 3}, {0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_25[] = {{0, 0, 3}, {3, 0, 3}, {6, 1, 2}, {8, 1, 2}, {10, 1, 2}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_26[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 3, 1}, {13, 3, 1}, {12, 2, 1}, {13, 2, 1}, {12, 1, 1}, {13, 1, 1}, {12, 0, 1}, {13, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_27[] = {{0, 0, 5}, {5, 0, 5}, {10, 3, 2}, {10, 1, 2}, {12, 4, 1}, {12, 3, 1}, {12, 2, 1}, {12, 1, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_28[] = {{0, 0, 6}, {6, 0, 6}, {12, 4, 2}, {12, 2, 2}, {12, 0, 2}, {14, 5, 1}, {14, 4, 1}, {14, 3, 1}, {14, 2, 1}, {14, 1, 1}, {14, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_29[] = {{0, 0, 6}, {6, 0, 6}, {12, 2, 4}, {12, 1, 1}, {13, 1, 1}, {14, 1, 1}, {15, 1, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_30[] = {{0, 0, 6}, {6, 0, 6}, {12, 4, 2}, {14, 4, 2}, {16, 4, 2}, {12, 2, 2}, {14, 2, 2}, {16, 2, 2}, {12, 0, 2}, {14, 0, 2}, {16, 0, 2}};
// A 2 x 6 grid with its last cell, (1, 5), left empty: eleven is prime, so equal tiles fill a
// rectangle as a single strip only. The list is the reading order cut off after 11 cells. The
// entry has fills at 0 and both orientations allowed, unlike the centred rows, which may not be
// transposed.
const ZetAppRenderer2dLayoutTile kTiles11_31[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_32[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}};
// Rows of 4, 4 and 3 on a 4 x 3 grid, cell (3, 2) empty. The short last row starts at the left
// edge, whereas kTiles11_0 centres its shorter row by half a tile. Unit size is enough here
// because no half-tile position is needed. Transposed, the gap lies at (2, 3), the end of the last
// row again.
const ZetAppRenderer2dLayoutTile kTiles11_33[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles11_34[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}};
// The last four entries are equal grids with one free cell: 2 x 6, 3 x 4, 4 x 3 and 6 x 2 have 12
// cells for 11 tiles. They and the two centred ones at the start have fills at 0, while the other
// entries cover their grids completely and have it at 1.
const ZetAppRenderer2dLayoutCandidate kRow11[] = {
    {12, 4, 0, 1, 0, 0, kTiles11_0},
    {12, 4, 0, 1, 0, 0, kTiles11_1},
    {7, 2, 1, 1, 1, 0, kTiles11_2},
    {1, 11, 1, 1, 1, 0, kTiles11_3},
    {11, 1, 1, 1, 1, 0, kTiles11_4},
    {10, 2, 1, 1, 1, 0, kTiles11_5},
    {9, 3, 1, 1, 1, 0, kTiles11_6},
    {11, 3, 1, 1, 1, 0, kTiles11_7},
    {5, 7, 1, 1, 1, 0, kTiles11_8},
    {7, 5, 1, 1, 1, 0, kTiles11_9},
    {6, 6, 1, 1, 1, 0, kTiles11_10},
    {12, 3, 1, 1, 1, 0, kTiles11_11},
    {14, 4, 1, 1, 1, 0, kTiles11_12},
    {13, 5, 1, 1, 1, 0, kTiles11_13},
    {15, 6, 1, 1, 1, 0, kTiles11_14},
    {16, 6, 1, 1, 1, 0, kTiles11_15},
    {18, 6, 1, 1, 1, 0, kTiles11_16},
    {1, 11, 1, 1, 1, 0, kTiles11_17},
    {7, 2, 1, 1, 1, 0, kTiles11_18},
    {10, 2, 1, 1, 1, 0, kTiles11_19},
    {9, 3, 1, 1, 1, 0, kTiles11_20},
    {11, 3, 1, 1, 1, 0, kTiles11_21},
    {5, 7, 1, 1, 1, 0, kTiles11_22},
    {7, 5, 1, 1, 1, 0, kTiles11_23},
    {6, 6, 1, 1, 1, 0, kTiles11_24},
    {12, 3, 1, 1, 1, 0, kTiles11_25},
    {14, 4, 1, 1, 1, 0, kTiles11_26},
    {13, 5, 1, 1, 1, 0, kTiles11_27},
    {15, 6, 1, 1, 1, 0, kTiles11_28},
    {16, 6, 1, 1, 1, 0, kTiles11_29},
    {18, 6, 1, 1, 1, 0, kTiles11_30},
    {2, 6, 0, 1, 1, 0, kTiles11_31},
    {3, 4, 0, 1, 1, 0, kTiles11_32},
    {4, 3, 0, 1, 1, 0, kTiles11_33},
    {6, 2, 0, 1, 1, 0, kTiles11_34},
};
const ZetAppRenderer2dLayoutTile kTiles12_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}};
// A large tile with two singles beside it and three full rows below: 4 + 11 = 15 cells on 3 x 5.
// The pattern continues that of kTiles9_6 by one row, and three more tiles make one more row of
// the 3-wide grid.
const ZetAppRenderer2dLayoutTile kTiles12_1[] = {{0, 0, 2}, {2, 0, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}};
// Twelve has six ways to be a product, and the row holds each as an equal grid: 1 x 12, 2 x 6, 3 x
// 4, 4 x 3, 6 x 2 and 12 x 1. Pairs such as 2 x 6 and 6 x 2 are both drawn, and both are numbered
// along the rows, which the transposed form of one of them would not be.
const ZetAppRenderer2dLayoutTile kTiles12_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_6[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_7[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_8[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {4, 1, 1}, {5, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_9[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_10[] = {{0, 0, 3}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_11[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {3, 1, 1}, {4, 1, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_12[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_13[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_14[] = {{0, 0, 3}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
// An L shape on the left, 4 x 4 cells with a size-3 tile, and a 2 x 2 block of size-2 tiles on the
// right, also 4 x 4. The left half holds 9 + 7 = 16 cells, the right half 4 * 4 = 16, together the
// 8 x 4 grid. The four tiles of size 2 come before the singles of the left half.
const ZetAppRenderer2dLayoutTile kTiles12_15[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_16[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {9, 1, 1}, {10, 1, 1}, {11, 1, 1}, {9, 2, 1}, {10, 2, 1}, {11, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_17[] = {{0, 0, 5}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}};
// The L shape with size 5: 2 * 5 + 1 = 11 singles, 25 + 11 = 36 cells on a 6 x 6 grid. With one
// tile more than k = 5 needs the shape would not close, since 2k + 2 tiles are required: 6, 8, 10,
// 12 and 14 are the even counts that have it.
const ZetAppRenderer2dLayoutTile kTiles12_18[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {8, 0, 2}, {6, 2, 2}, {8, 2, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_19[] = {{0, 0, 4}, {4, 0, 2}, {4, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}};
// The 6 x 6 picture of kTiles6_10 with a strip of six singles added below: 36 + 6 = 42 cells on a
// 6 x 7 grid. Working on the doubled grid makes the strip fit, because a row of six small tiles
// needs 6 columns where the plain version has 3.
const ZetAppRenderer2dLayoutTile kTiles12_20[] = {{0, 0, 4}, {4, 0, 2}, {4, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {6, 3, 1}, {6, 4, 1}, {6, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_21[] = {{0, 0, 4}, {4, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}, {8, 4, 1}, {8, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_22[] = {{0, 0, 6}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {6, 3, 1}, {6, 4, 1}, {6, 5, 1}, {6, 6, 1}, {6, 7, 1}};
// Beside a block of one size-6 tile and three of size 2, 6 wide and 8 high, runs a column of eight
// singles. The cells are 36 + 12 + 8 = 56 on a 7 x 8 grid. The block height is 6 + 2, so the
// number of singles follows from it and cannot be chosen freely.
const ZetAppRenderer2dLayoutTile kTiles12_23[] = {{0, 0, 6}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {6, 6, 1}, {7, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_24[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {8, 0, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_25[] = {{0, 0, 5}, {5, 0, 5}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}, {6, 5, 1}, {7, 5, 1}, {8, 5, 1}, {9, 5, 1}};
// The same 10 x 6 grid as kTiles12_24 with a different split: two tiles of size 5 above ten
// singles, 50 + 10 = 60 cells, where the other has one tile of 4 and eleven of 2. The drop in size
// is after index 1 here and after index 0 there, so the value of e decides between them in
// equal-groups mode.
const ZetAppRenderer2dLayoutTile kTiles12_26[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 1}, {11, 0, 1}, {10, 1, 1}, {11, 1, 1}, {10, 2, 1}, {11, 2, 1}, {10, 3, 1}, {11, 3, 1}, {10, 4, 1}, {11, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_27[] = {{0, 0, 6}, {0, 6, 3}, {3, 6, 3}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {6, 3, 1}, {6, 4, 1}, {6, 5, 1}, {6, 6, 1}, {6, 7, 1}, {6, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_28[] = {{0, 0, 6}, {6, 0, 3}, {6, 3, 3}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {6, 6, 1}, {7, 6, 1}, {8, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_29[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {10, 0, 2}, {8, 2, 2}, {10, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_30[] = {{0, 0, 6}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {0, 8, 2}, {2, 8, 2}, {4, 8, 2}, {6, 8, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_31[] = {{0, 0, 6}, {6, 0, 2}, {8, 0, 2}, {6, 2, 2}, {8, 2, 2}, {6, 4, 2}, {8, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_32[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 2}, {12, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}, {12, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_33[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 2}, {12, 2, 2}, {12, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}, {12, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_34[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}, {12, 6, 2}, {14, 6, 2}, {16, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_35[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 2}, {20, 0, 2}, {22, 0, 2}, {18, 2, 2}, {20, 2, 2}, {22, 2, 2}, {18, 4, 2}, {20, 4, 2}, {22, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles12_36[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 3}, {15, 0, 3}, {12, 3, 3}, {15, 3, 3}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {9, 6, 3}, {12, 6, 3}, {15, 6, 3}};
// The picture of kTiles12_8 tripled, on 18 x 9; kTiles12_29 is the doubled one on 12 x 6. The
// reduced ratio is 2:1 for all of them. In the tripled form the sizes are 6 and 3: two large
// tiles, a 2 x 2 block beside them, a row of six below, 72 + 36 + 54 = 162 cells.
const ZetAppRenderer2dLayoutTile kTiles12_37[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 3}, {18, 3, 3}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {9, 6, 3}, {12, 6, 3}, {15, 6, 3}, {18, 6, 3}};
const ZetAppRenderer2dLayoutTile kTiles12_38[] = {{0, 11, 1}, {0, 10, 1}, {0, 9, 1}, {0, 8, 1}, {0, 7, 1}, {0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_39[] = {{0, 5, 1}, {1, 5, 1}, {0, 4, 1}, {1, 4, 1}, {0, 3, 1}, {1, 3, 1}, {0, 2, 1}, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_40[] = {{0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_41[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_42[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_43[] = {{0, 3, 2}, {2, 4, 1}, {2, 3, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles12_44[] = {{0, 1, 2}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}};
// The mirror of kTiles12_8: the row of six singles moves to the top and everything else goes down
// by one cell. The large tiles get y = 3 - 0 - 2 = 1. Within the block at the right the lower
// pair, y = 2, is listed before the upper pair, y = 1.
const ZetAppRenderer2dLayoutTile kTiles12_45[] = {{0, 1, 2}, {2, 1, 2}, {4, 2, 1}, {5, 2, 1}, {4, 1, 1}, {5, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}};
// The longest row of the table with 46 entries. By the size rule for the ratio cache, two entries
// per candidate, a list for N = 12 has room for 92 ranges. The first 38 entries are the top-down
// drawings and scaled copies, the last eight the bottom-up variants of the equal grids and of 3 x
// 5, 5 x 3 and 6 x 3.
const ZetAppRenderer2dLayoutCandidate kRow12[] = {
    {1, 12, 1, 1, 1, 0, kTiles12_0},
    {3, 5, 1, 1, 1, 0, kTiles12_1},
    {2, 6, 1, 1, 1, 0, kTiles12_2},
    {3, 4, 1, 1, 1, 0, kTiles12_3},
    {4, 3, 1, 1, 1, 0, kTiles12_4},
    {6, 2, 1, 1, 1, 0, kTiles12_5},
    {12, 1, 1, 1, 1, 0, kTiles12_6},
    {5, 3, 1, 1, 1, 0, kTiles12_7},
    {6, 3, 1, 1, 1, 0, kTiles12_8},
    {9, 2, 1, 1, 1, 0, kTiles12_9},
    {4, 5, 1, 1, 1, 0, kTiles12_10},
    {5, 4, 1, 1, 1, 0, kTiles12_11},
    {7, 3, 1, 1, 1, 0, kTiles12_12},
    {7, 4, 1, 1, 1, 0, kTiles12_13},
    {8, 4, 1, 1, 1, 0, kTiles12_14},
    {9, 4, 1, 1, 1, 0, kTiles12_15},
    {12, 3, 1, 1, 1, 0, kTiles12_16},
    {6, 6, 1, 1, 1, 0, kTiles12_17},
    {10, 4, 1, 1, 1, 0, kTiles12_18},
    {6, 7, 1, 1, 1, 0, kTiles12_19},
    {7, 6, 1, 1, 1, 0, kTiles12_20},
    {9, 6, 1, 1, 1, 0, kTiles12_21},
    {7, 8, 1, 1, 1, 0, kTiles12_22},
    {8, 7, 1, 1, 1, 0, kTiles12_23},
    {10, 6, 1, 1, 1, 0, kTiles12_24},
    {10, 6, 1, 1, 1, 0, kTiles12_25},
    {12, 5, 1, 1, 1, 0, kTiles12_26},
    {7, 9, 1, 1, 1, 0, kTiles12_27},
    {9, 7, 1, 1, 1, 0, kTiles12_28},
    {12, 6, 1, 1, 1, 0, kTiles12_29},
    {8, 10, 1, 1, 1, 0, kTiles12_30},
    {10, 8, 1, 1, 1, 0, kTiles12_31},
    {14, 6, 1, 1, 1, 0, kTiles12_32},
    {14, 8, 1, 1, 1, 0, kTiles12_33},
    {18, 8, 1, 1, 1, 0, kTiles12_34},
    {24, 6, 1, 1, 1, 0, kTiles12_35},
    {18, 9, 1, 1, 1, 0, kTiles12_36},
    {21, 9, 1, 1, 1, 0, kTiles12_37},
    {1, 12, 1, 1, 1, 0, kTiles12_38},
    {2, 6, 1, 1, 1, 0, kTiles12_39},
    {3, 4, 1, 1, 1, 0, kTiles12_40},
    {4, 3, 1, 1, 1, 0, kTiles12_41},
    {6, 2, 1, 1, 1, 0, kTiles12_42},
    {3, 5, 1, 1, 1, 0, kTiles12_43},
    {5, 3, 1, 1, 1, 0, kTiles12_44},
    {6, 3, 1, 1, 1, 0, kTiles12_45},
};
// Six above seven on 14 columns, upper row from x = 1 to x = 13. For thirteen tiles the equal
// grids are the two strips alone, so this pair of centred arrangements is what the row has for
// equal tiles in more than one line. They cover 52 of 56 cells.
const ZetAppRenderer2dLayoutTile kTiles13_0[] = {{1, 0, 2}, {3, 0, 2}, {5, 0, 2}, {7, 0, 2}, {9, 0, 2}, {11, 0, 2}, {0, 2, 2}, {2, 2, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}, {10, 2, 2}, {12, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles13_1[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 2}, {8, 0, 2}, {10, 0, 2}, {12, 0, 2}, {1, 2, 2}, {3, 2, 2}, {5, 2, 2}, {7, 2, 2}, {9, 2, 2}, {11, 2, 2}};
// One tile of size 2 in a 4 x 4 grid of singles: it replaces four cells by one tile, 16 - 4 + 1 =
// 13. The same count comes out of any grid of 16 cells with one such tile, which is how the 8 x 2
// entry of this row arises as well.
const ZetAppRenderer2dLayoutTile kTiles13_2[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_3[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_5[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_6[] = {{0, 0, 3}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_7[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_8[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_9[] = {{0, 0, 3}, {4, 0, 2}, {6, 0, 2}, {3, 0, 1}, {8, 0, 1}, {3, 1, 1}, {8, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_10[] = {{0, 0, 4}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_11[] = {{0, 0, 4}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}};
// A size-3 tile with its L of seven singles makes a 4 x 4 square, and five tiles of size 2 make a
// second L around that square. The cells are 9 + 7 + 20 = 36 on 6 x 6. By size the outer ring is
// listed before the inner one, so indices 1 to 5 are outside and 6 to 12 inside.
const ZetAppRenderer2dLayoutTile kTiles13_12[] = {{0, 0, 3}, {4, 0, 2}, {4, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
// Between a tile of 4 and one of 3 lie two columns of singles, at x = 4 and 5, and the gap below
// the size-3 tile is closed by three more at y = 3. That is 16 + 9 + 11 = 36 cells on a 9 x 4
// grid. Tile 1 at x = 6 therefore lies to the right of tiles with higher indices.
const ZetAppRenderer2dLayoutTile kTiles13_13[] = {{0, 0, 4}, {6, 0, 3}, {4, 0, 1}, {5, 0, 1}, {4, 1, 1}, {5, 1, 1}, {4, 2, 1}, {5, 2, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_14[] = {{0, 0, 4}, {0, 4, 2}, {2, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 0, 1}, {4, 1, 1}, {4, 2, 1}, {4, 3, 1}, {4, 4, 1}, {4, 5, 1}, {4, 6, 1}, {4, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_15[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}};
// A tile of 5, a row of five singles, then a size-3 tile with a block of two columns and three
// rows beside it: heights 5 + 1 + 3 = 9. In cells, 25 + 5 + 9 + 6 = 45 on 5 x 9. kTiles13_17 has
// the transposed rectangles, with the last two rows numbered left to right.
const ZetAppRenderer2dLayoutTile kTiles13_16[] = {{0, 0, 5}, {0, 6, 3}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {3, 6, 1}, {4, 6, 1}, {3, 7, 1}, {4, 7, 1}, {3, 8, 1}, {4, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_17[] = {{0, 0, 5}, {6, 0, 3}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_18[] = {{0, 0, 6}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}, {3, 7, 1}, {4, 7, 1}, {5, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_19[] = {{0, 0, 6}, {6, 0, 1}, {7, 0, 1}, {6, 1, 1}, {7, 1, 1}, {6, 2, 1}, {7, 2, 1}, {6, 3, 1}, {7, 3, 1}, {6, 4, 1}, {7, 4, 1}, {6, 5, 1}, {7, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_20[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles13_21[] = {{0, 0, 6}, {6, 0, 2}, {8, 0, 2}, {6, 2, 2}, {8, 2, 2}, {6, 4, 2}, {8, 4, 2}, {10, 0, 1}, {10, 1, 1}, {10, 2, 1}, {10, 3, 1}, {10, 4, 1}, {10, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles13_22[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 5}, {15, 0, 1}, {16, 0, 1}, {15, 1, 1}, {16, 1, 1}, {15, 2, 1}, {16, 2, 1}, {15, 3, 1}, {16, 3, 1}, {15, 4, 1}, {16, 4, 1}};
// This row has no bottom-up variants, so for thirteen tiles an arrangement with tile 0 at the
// bottom comes from none of its entries. The 8 x 8 grid is the doubled 4 x 4 one. As in the other
// odd rows up to 15, the entries that forbid transposing are the centred ones at the start.
const ZetAppRenderer2dLayoutCandidate kRow13[] = {
    {14, 4, 0, 1, 0, 0, kTiles13_0},
    {14, 4, 0, 1, 0, 0, kTiles13_1},
    {4, 4, 1, 1, 1, 0, kTiles13_2},
    {1, 13, 1, 1, 1, 0, kTiles13_3},
    {13, 1, 1, 1, 1, 0, kTiles13_4},
    {8, 2, 1, 1, 1, 0, kTiles13_5},
    {3, 7, 1, 1, 1, 0, kTiles13_6},
    {7, 3, 1, 1, 1, 0, kTiles13_7},
    {11, 2, 1, 1, 1, 0, kTiles13_8},
    {9, 3, 1, 1, 1, 0, kTiles13_9},
    {4, 7, 1, 1, 1, 0, kTiles13_10},
    {7, 4, 1, 1, 1, 0, kTiles13_11},
    {6, 6, 1, 1, 1, 0, kTiles13_12},
    {9, 4, 1, 1, 1, 0, kTiles13_13},
    {5, 8, 1, 1, 1, 0, kTiles13_14},
    {8, 5, 1, 1, 1, 0, kTiles13_15},
    {5, 9, 1, 1, 1, 0, kTiles13_16},
    {9, 5, 1, 1, 1, 0, kTiles13_17},
    {6, 8, 1, 1, 1, 0, kTiles13_18},
    {8, 6, 1, 1, 1, 0, kTiles13_19},
    {8, 8, 1, 1, 1, 0, kTiles13_20},
    {11, 6, 1, 1, 1, 0, kTiles13_21},
    {17, 5, 1, 1, 1, 0, kTiles13_22},
};
const ZetAppRenderer2dLayoutTile kTiles14_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}};
// The L shape at its largest in this table: a size-6 tile with thirteen singles, 36 + 13 = 49
// cells on a 7 x 7 grid. Tile 0 covers about 73 percent of the area. The right side is listed
// downwards first, tiles 1 to 6, then the bottom row with the corner as the last tile.
const ZetAppRenderer2dLayoutTile kTiles14_1[] = {{0, 0, 6}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {6, 3, 1}, {6, 4, 1}, {6, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {6, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}};
// Four entries belong together: kTiles14_5 and kTiles14_6 on 4 x 5, kTiles14_7 and kTiles14_8 on 5
// x 4. The large pair lies side by side in the first and third, stacked in the second and fourth.
// Transposing exchanges both the grid and the direction of the pair, so this one matches
// kTiles14_8 in its rectangles.
const ZetAppRenderer2dLayoutTile kTiles14_5[] = {{0, 0, 2}, {2, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_6[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}, {2, 2, 1}, {3, 2, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_7[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_8[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_9[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_10[] = {{0, 0, 3}, {0, 4, 2}, {2, 4, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}};
// The 4 x 4 square of a size-3 tile and its L, then two stacked tiles of size 2, then a column of
// four singles. The singles of the far column at x = 6 are woven into the list row by row with
// those at x = 3, so tiles 3 and 4 are 3 cells apart. In cells: 9 + 8 + 11 = 28 on 7 x 4.
const ZetAppRenderer2dLayoutTile kTiles14_11[] = {{0, 0, 3}, {4, 0, 2}, {4, 2, 2}, {3, 0, 1}, {6, 0, 1}, {3, 1, 1}, {6, 1, 1}, {3, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {6, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_12[] = {{0, 0, 3}, {3, 0, 3}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_13[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_14[] = {{0, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 0, 1}, {4, 1, 1}, {4, 2, 1}, {4, 3, 1}, {4, 4, 1}, {4, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_15[] = {{0, 0, 4}, {4, 0, 2}, {4, 2, 2}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {6, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_16[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {6, 2, 2}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {8, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_17[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {8, 2, 1}, {9, 2, 1}, {10, 2, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}};
// Two tiles of 3 with a row of six singles below form a 6 x 4 block, and six tiles of size 2 form
// an L around it. The block height of 3 + 1 = 4 is even, which is what lets tiles of size 2 close
// the side. The cells add up to 18 + 6 + 24 = 48 on 8 x 6.
const ZetAppRenderer2dLayoutTile kTiles14_18[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {6, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_19[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {8, 0, 2}, {10, 0, 2}, {6, 2, 2}, {8, 2, 2}, {10, 2, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_20[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {8, 2, 2}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_21[] = {{0, 0, 5}, {6, 0, 2}, {8, 0, 2}, {6, 2, 2}, {8, 2, 2}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}};
// A size-3 tile framed by singles on three sides: the column at x = 8, the column at x = 12 and
// the row at y = 3. With the two tiles of size 4 on the left this is 32 + 9 + 11 = 52 cells on 13
// x 4. The two columns are listed alternately down to y = 2.
const ZetAppRenderer2dLayoutTile kTiles14_22[] = {{0, 0, 4}, {4, 0, 4}, {9, 0, 3}, {8, 0, 1}, {12, 0, 1}, {8, 1, 1}, {12, 1, 1}, {8, 2, 1}, {12, 2, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}, {11, 3, 1}, {12, 3, 1}};
// A size-5 tile with its L of eleven singles is a 6 x 6 square, and two tiles of size 3 fill the 6
// columns below it: 36 + 18 = 54 cells on a 6 x 9 grid. kTiles14_24 places the pair at the right
// of the same square instead.
const ZetAppRenderer2dLayoutTile kTiles14_23[] = {{0, 0, 5}, {0, 6, 3}, {3, 6, 3}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_24[] = {{0, 0, 5}, {6, 0, 3}, {6, 3, 3}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_25[] = {{0, 0, 4}, {4, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {6, 6, 1}, {7, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_26[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {8, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}};
// Two tiles of size 5 and a block 6 cells wide: two rows of three tiles of size 2, then six
// singles. The heights 2 + 2 + 1 give the 5 cells needed, the cells 50 + 24 + 6 the 80 of a 16 x 5
// grid. It is the pattern of kTiles10_25 with a third column in the block.
const ZetAppRenderer2dLayoutTile kTiles14_27[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 2}, {12, 0, 2}, {14, 0, 2}, {10, 2, 2}, {12, 2, 2}, {14, 2, 2}, {10, 4, 1}, {11, 4, 1}, {12, 4, 1}, {13, 4, 1}, {14, 4, 1}, {15, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_28[] = {{0, 0, 6}, {6, 0, 6}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {6, 6, 1}, {7, 6, 1}, {8, 6, 1}, {9, 6, 1}, {10, 6, 1}, {11, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_29[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 1}, {13, 0, 1}, {12, 1, 1}, {13, 1, 1}, {12, 2, 1}, {13, 2, 1}, {12, 3, 1}, {13, 3, 1}, {12, 4, 1}, {13, 4, 1}, {12, 5, 1}, {13, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_30[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 2}, {14, 0, 2}, {12, 2, 2}, {14, 2, 2}, {12, 4, 2}, {14, 4, 2}, {16, 0, 1}, {16, 1, 1}, {16, 2, 1}, {16, 3, 1}, {16, 4, 1}, {16, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_31[] = {{0, 0, 6}, {6, 0, 6}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}, {0, 8, 2}, {2, 8, 2}, {4, 8, 2}, {6, 8, 2}, {8, 8, 2}, {10, 8, 2}};
const ZetAppRenderer2dLayoutTile kTiles14_32[] = {{0, 13, 1}, {0, 12, 1}, {0, 11, 1}, {0, 10, 1}, {0, 9, 1}, {0, 8, 1}, {0, 7, 1}, {0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_33[] = {{0, 6, 1}, {1, 6, 1}, {0, 5, 1}, {1, 5, 1}, {0, 4, 1}, {1, 4, 1}, {0, 3, 1}, {1, 3, 1}, {0, 2, 1}, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_34[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_35[] = {{0, 3, 2}, {2, 3, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_36[] = {{0, 3, 2}, {0, 1, 2}, {2, 4, 1}, {3, 4, 1}, {2, 3, 1}, {3, 3, 1}, {2, 2, 1}, {3, 2, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles14_37[] = {{0, 2, 2}, {2, 2, 2}, {4, 3, 1}, {4, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}};
// Two entries, at indices 20 and 21, have the grid 10 x 5 but different sizes: 4, 4, 2, 2 with ten
// singles, and 5, 2, 2, 2, 2 with nine. The order ranks them where the ratio is all that counts.
// The last six entries are bottom-up variants and cover the two strips' shared 1 x 14 grid, 2 x 7,
// 7 x 2 and the smaller pair grids.
const ZetAppRenderer2dLayoutCandidate kRow14[] = {
    {1, 14, 1, 1, 1, 0, kTiles14_0},
    {7, 7, 1, 1, 1, 0, kTiles14_1},
    {2, 7, 1, 1, 1, 0, kTiles14_2},
    {7, 2, 1, 1, 1, 0, kTiles14_3},
    {14, 1, 1, 1, 1, 0, kTiles14_4},
    {4, 5, 1, 1, 1, 0, kTiles14_5},
    {4, 5, 1, 1, 1, 0, kTiles14_6},
    {5, 4, 1, 1, 1, 0, kTiles14_7},
    {5, 4, 1, 1, 1, 0, kTiles14_8},
    {10, 2, 1, 1, 1, 0, kTiles14_9},
    {4, 7, 1, 1, 1, 0, kTiles14_10},
    {7, 4, 1, 1, 1, 0, kTiles14_11},
    {6, 5, 1, 1, 1, 0, kTiles14_12},
    {10, 3, 1, 1, 1, 0, kTiles14_13},
    {5, 7, 1, 1, 1, 0, kTiles14_14},
    {7, 5, 1, 1, 1, 0, kTiles14_15},
    {9, 4, 1, 1, 1, 0, kTiles14_16},
    {11, 4, 1, 1, 1, 0, kTiles14_17},
    {8, 6, 1, 1, 1, 0, kTiles14_18},
    {12, 4, 1, 1, 1, 0, kTiles14_19},
    {10, 5, 1, 1, 1, 0, kTiles14_20},
    {10, 5, 1, 1, 1, 0, kTiles14_21},
    {13, 4, 1, 1, 1, 0, kTiles14_22},
    {6, 9, 1, 1, 1, 0, kTiles14_23},
    {9, 6, 1, 1, 1, 0, kTiles14_24},
    {8, 7, 1, 1, 1, 0, kTiles14_25},
    {10, 8, 1, 1, 1, 0, kTiles14_26},
    {16, 5, 1, 1, 1, 0, kTiles14_27},
    {12, 7, 1, 1, 1, 0, kTiles14_28},
    {14, 6, 1, 1, 1, 0, kTiles14_29},
    {17, 6, 1, 1, 1, 0, kTiles14_30},
    {12, 10, 1, 1, 1, 0, kTiles14_31},
    {1, 14, 1, 1, 1, 0, kTiles14_32},
    {2, 7, 1, 1, 1, 0, kTiles14_33},
    {7, 2, 1, 1, 1, 0, kTiles14_34},
    {4, 5, 1, 1, 1, 0, kTiles14_35},
    {4, 5, 1, 1, 1, 0, kTiles14_36},
    {5, 4, 1, 1, 1, 0, kTiles14_37},
};
// Seven above eight on 16 columns, the widest of the centred arrangements: 60 of 64 cells. The
// variant with the longer row on top is not in this row, nor in the one for five tiles, while the
// rows for 7, 9, 11 and 13 hold both.
const ZetAppRenderer2dLayoutTile kTiles15_0[] = {{1, 0, 2}, {3, 0, 2}, {5, 0, 2}, {7, 0, 2}, {9, 0, 2}, {11, 0, 2}, {13, 0, 2}, {0, 2, 2}, {2, 2, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}, {10, 2, 2}, {12, 2, 2}, {14, 2, 2}};
const ZetAppRenderer2dLayoutTile kTiles15_1[] = {{0, 0, 2}, {2, 0, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_2[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_6[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_7[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}};
// Three tiles of size 2 above two rows of six: 12 + 12 = 24 cells on a 6 x 4 grid, half of the
// area for each group. kTiles15_9 keeps the same sizes and counts on 8 x 3, with four of the
// singles moved to the right side. For e = 2 these are two choices of different ratio.
const ZetAppRenderer2dLayoutTile kTiles15_8[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_9[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {6, 1, 1}, {7, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_10[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {11, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_11[] = {{0, 0, 4}, {4, 0, 1}, {4, 1, 1}, {4, 2, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_12[] = {{0, 0, 4}, {4, 0, 1}, {5, 0, 1}, {4, 1, 1}, {5, 1, 1}, {4, 2, 1}, {5, 2, 1}, {4, 3, 1}, {5, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_13[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {9, 1, 1}, {10, 1, 1}, {11, 1, 1}, {12, 1, 1}, {9, 2, 1}, {10, 2, 1}, {11, 2, 1}, {12, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_14[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_15[] = {{0, 0, 5}, {0, 6, 2}, {2, 6, 2}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {4, 6, 1}, {4, 7, 1}, {0, 8, 1}, {1, 8, 1}, {2, 8, 1}, {3, 8, 1}, {4, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_16[] = {{0, 0, 5}, {6, 0, 2}, {6, 2, 2}, {5, 0, 1}, {8, 0, 1}, {5, 1, 1}, {8, 1, 1}, {5, 2, 1}, {8, 2, 1}, {5, 3, 1}, {8, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_17[] = {{0, 0, 5}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_18[] = {{0, 0, 5}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}};
// The 8 x 6 picture of kTiles9_19, one tile of 4 and eight of 2, with a column of six singles
// added at x = 8: 48 + 6 = 54 cells on 9 x 6. The column needs the even, doubled scale, since at
// the plain scale of kTiles9_7 the height is 3 and would take three singles.
const ZetAppRenderer2dLayoutTile kTiles15_19[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}, {8, 4, 1}, {8, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_20[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}, {10, 4, 1}, {11, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_21[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {12, 1, 1}, {13, 1, 1}, {14, 1, 1}, {12, 2, 1}, {13, 2, 1}, {14, 2, 1}, {12, 3, 1}, {13, 3, 1}, {14, 3, 1}};
// Sizes 4, 2 and 1 on 11 x 6: the doubled picture of nine tiles, 10 cells wide, plus a column of
// six. kTiles15_23 has the same grid with sizes 6, 3 and 1 and twelve singles in two columns. Both
// come to 66 cells, 32 + 28 + 6 here and 36 + 18 + 12 there.
const ZetAppRenderer2dLayoutTile kTiles15_22[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {8, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {10, 0, 1}, {10, 1, 1}, {10, 2, 1}, {10, 3, 1}, {10, 4, 1}, {10, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_23[] = {{0, 0, 6}, {6, 0, 3}, {6, 3, 3}, {9, 0, 1}, {10, 0, 1}, {9, 1, 1}, {10, 1, 1}, {9, 2, 1}, {10, 2, 1}, {9, 3, 1}, {10, 3, 1}, {9, 4, 1}, {10, 4, 1}, {9, 5, 1}, {10, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_24[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 2}, {10, 2, 2}, {10, 4, 2}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}, {6, 5, 1}, {7, 5, 1}, {8, 5, 1}, {9, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_25[] = {{0, 0, 5}, {5, 0, 5}, {10, 0, 2}, {12, 0, 2}, {10, 2, 2}, {12, 2, 2}, {14, 0, 1}, {14, 1, 1}, {14, 2, 1}, {14, 3, 1}, {10, 4, 1}, {11, 4, 1}, {12, 4, 1}, {13, 4, 1}, {14, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_26[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 2}, {10, 0, 2}, {12, 0, 2}, {8, 2, 2}, {10, 2, 2}, {12, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}, {12, 4, 2}};
// The 9 x 9 picture of kTiles6_15 with nine singles below it, which gives 9 x 10 cells. The
// tripled scale sets the size of the strip: 9 columns take nine singles, so 6 + 9 = 15 tiles. In
// cells that is 36 + 45 + 9 = 90.
const ZetAppRenderer2dLayoutTile kTiles15_27[] = {{0, 0, 6}, {6, 0, 3}, {6, 3, 3}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {0, 9, 1}, {1, 9, 1}, {2, 9, 1}, {3, 9, 1}, {4, 9, 1}, {5, 9, 1}, {6, 9, 1}, {7, 9, 1}, {8, 9, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_28[] = {{0, 0, 6}, {6, 0, 3}, {6, 3, 3}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {9, 0, 1}, {9, 1, 1}, {9, 2, 1}, {9, 3, 1}, {9, 4, 1}, {9, 5, 1}, {9, 6, 1}, {9, 7, 1}, {9, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_29[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles15_30[] = {{0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 2}, {14, 0, 2}, {12, 2, 2}, {14, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}, {12, 4, 2}, {14, 4, 2}};
const ZetAppRenderer2dLayoutTile kTiles15_31[] = {{0, 0, 6}, {6, 0, 6}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {9, 6, 3}, {12, 0, 1}, {12, 1, 1}, {12, 2, 1}, {12, 3, 1}, {12, 4, 1}, {12, 5, 1}, {12, 6, 1}, {12, 7, 1}, {12, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_32[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 1}, {19, 0, 1}, {18, 1, 1}, {19, 1, 1}, {18, 2, 1}, {19, 2, 1}, {18, 3, 1}, {19, 3, 1}, {18, 4, 1}, {19, 4, 1}, {18, 5, 1}, {19, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_33[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 3}, {21, 0, 3}, {18, 3, 3}, {21, 3, 3}, {0, 6, 3}, {3, 6, 3}, {6, 6, 3}, {9, 6, 3}, {12, 6, 3}, {15, 6, 3}, {18, 6, 3}, {21, 6, 3}};
const ZetAppRenderer2dLayoutTile kTiles15_34[] = {{0, 14, 1}, {0, 13, 1}, {0, 12, 1}, {0, 11, 1}, {0, 10, 1}, {0, 9, 1}, {0, 8, 1}, {0, 7, 1}, {0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_35[] = {{0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles15_36[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}};
// The ratio 8:3 occurs three times, as 8 x 3, 16 x 6 and 24 x 9, all the same picture at scale 1,
// 2 and 3. The ratio 3:2 has more than one picture behind it: 6 x 4 has a large group of three, 9
// x 6 one large tile, 12 x 8 is 6 x 4 doubled. Order and group sizes together settle which of them
// is taken.
const ZetAppRenderer2dLayoutCandidate kRow15[] = {
    {16, 4, 0, 1, 0, 0, kTiles15_0},
    {3, 6, 1, 1, 1, 0, kTiles15_1},
    {1, 15, 1, 1, 1, 0, kTiles15_2},
    {3, 5, 1, 1, 1, 0, kTiles15_3},
    {5, 3, 1, 1, 1, 0, kTiles15_4},
    {15, 1, 1, 1, 1, 0, kTiles15_5},
    {6, 3, 1, 1, 1, 0, kTiles15_6},
    {7, 3, 1, 1, 1, 0, kTiles15_7},
    {6, 4, 1, 1, 1, 0, kTiles15_8},
    {8, 3, 1, 1, 1, 0, kTiles15_9},
    {12, 2, 1, 1, 1, 0, kTiles15_10},
    {5, 6, 1, 1, 1, 0, kTiles15_11},
    {6, 5, 1, 1, 1, 0, kTiles15_12},
    {13, 3, 1, 1, 1, 0, kTiles15_13},
    {9, 5, 1, 1, 1, 0, kTiles15_14},
    {5, 9, 1, 1, 1, 0, kTiles15_15},
    {9, 5, 1, 1, 1, 0, kTiles15_16},
    {6, 8, 1, 1, 1, 0, kTiles15_17},
    {8, 6, 1, 1, 1, 0, kTiles15_18},
    {9, 6, 1, 1, 1, 0, kTiles15_19},
    {12, 5, 1, 1, 1, 0, kTiles15_20},
    {15, 4, 1, 1, 1, 0, kTiles15_21},
    {11, 6, 1, 1, 1, 0, kTiles15_22},
    {11, 6, 1, 1, 1, 0, kTiles15_23},
    {12, 6, 1, 1, 1, 0, kTiles15_24},
    {15, 5, 1, 1, 1, 0, kTiles15_25},
    {14, 6, 1, 1, 1, 0, kTiles15_26},
    {9, 10, 1, 1, 1, 0, kTiles15_27},
    {10, 9, 1, 1, 1, 0, kTiles15_28},
    {12, 8, 1, 1, 1, 0, kTiles15_29},
    {16, 6, 1, 1, 1, 0, kTiles15_30},
    {13, 9, 1, 1, 1, 0, kTiles15_31},
    {20, 6, 1, 1, 1, 0, kTiles15_32},
    {24, 9, 1, 1, 1, 0, kTiles15_33},
    {1, 15, 1, 1, 1, 0, kTiles15_34},
    {3, 5, 1, 1, 1, 0, kTiles15_35},
    {5, 3, 1, 1, 1, 0, kTiles15_36},
};
const ZetAppRenderer2dLayoutTile kTiles16_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}};
// A size-3 tile in a grid of 4 x 6: it replaces nine cells by one tile, 24 - 9 + 1 = 16. The
// entries on 6 x 4 and 8 x 3 follow from the same count, since those grids have 24 cells too and
// are at least 3 cells in either direction.
const ZetAppRenderer2dLayoutTile kTiles16_1[] = {{0, 0, 3}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_6[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_7[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}};
// The L shape of 4 x 4 cells grown by a fifth column and a lower band. Tiles 1 and 2, of size 2,
// stand at y = 4 below the singles of y = 3, and the column at x = 4 runs the full height. In
// cells: 9 + 8 + 13 = 30 on 5 x 6. The last two tiles are the ones beside the size-2 pair.
const ZetAppRenderer2dLayoutTile kTiles16_8[] = {{0, 0, 3}, {0, 4, 2}, {2, 4, 2}, {3, 0, 1}, {4, 0, 1}, {3, 1, 1}, {4, 1, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {4, 4, 1}, {4, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_9[] = {{0, 0, 3}, {4, 0, 2}, {4, 2, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_10[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {7, 0, 1}, {6, 1, 1}, {7, 1, 1}, {6, 2, 1}, {7, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_11[] = {{0, 0, 3}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {3, 0, 1}, {8, 0, 1}, {3, 1, 1}, {8, 1, 1}, {3, 2, 1}, {8, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {8, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_12[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {9, 0, 1}, {9, 1, 1}, {9, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_13[] = {{0, 0, 5}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}, {3, 7, 1}, {4, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_14[] = {{0, 0, 5}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_15[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {8, 0, 2}, {6, 2, 2}, {8, 2, 2}, {10, 0, 1}, {10, 1, 1}, {10, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {10, 3, 1}};
// The square of a size-3 tile and its seven singles sits in the corner of an 8 x 6 grid whose
// remaining area is tiled in size 2: eight tiles, 32 cells. Together with the 16 cells of the
// square that is 48. The square has an even side, 4, and so stays on the lattice of the size-2
// tiles.
const ZetAppRenderer2dLayoutTile kTiles16_16[] = {{0, 0, 3}, {4, 0, 2}, {6, 0, 2}, {4, 2, 2}, {6, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 4, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_17[] = {{0, 0, 6}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {0, 8, 1}, {1, 8, 1}, {2, 8, 1}, {3, 8, 1}, {4, 8, 1}, {5, 8, 1}, {6, 8, 1}, {7, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_18[] = {{0, 0, 6}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {8, 3, 1}, {8, 4, 1}, {8, 5, 1}, {8, 6, 1}, {8, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_19[] = {{0, 0, 6}, {6, 0, 2}, {8, 0, 2}, {10, 0, 2}, {6, 2, 2}, {8, 2, 2}, {10, 2, 2}, {6, 4, 2}, {8, 4, 2}, {10, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}};
// Right of two tiles of size 6 the sizes fall to 3 and then to two columns of singles: widths 6 +
// 6 + 3 + 2 = 17, each part 6 cells high. That is 72 + 18 + 12 = 102 cells, so this 17 x 6 grid is
// full, in contrast to the one for eight tiles with its empty column.
const ZetAppRenderer2dLayoutTile kTiles16_20[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 3}, {12, 3, 3}, {15, 0, 1}, {16, 0, 1}, {15, 1, 1}, {16, 1, 1}, {15, 2, 1}, {16, 2, 1}, {15, 3, 1}, {16, 3, 1}, {15, 4, 1}, {16, 4, 1}, {15, 5, 1}, {16, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_21[] = {{0, 0, 6}, {6, 0, 6}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}, {12, 0, 1}, {12, 1, 1}, {12, 2, 1}, {12, 3, 1}, {12, 4, 1}, {12, 5, 1}, {12, 6, 1}, {12, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_22[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 2}, {14, 0, 2}, {12, 2, 2}, {14, 2, 2}, {12, 4, 2}, {14, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}, {12, 6, 2}, {14, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles16_23[] = {{0, 0, 6}, {6, 0, 6}, {12, 0, 6}, {18, 0, 2}, {18, 2, 2}, {18, 4, 2}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {6, 6, 2}, {8, 6, 2}, {10, 6, 2}, {12, 6, 2}, {14, 6, 2}, {16, 6, 2}, {18, 6, 2}};
const ZetAppRenderer2dLayoutTile kTiles16_24[] = {{0, 15, 1}, {0, 14, 1}, {0, 13, 1}, {0, 12, 1}, {0, 11, 1}, {0, 10, 1}, {0, 9, 1}, {0, 8, 1}, {0, 7, 1}, {0, 6, 1}, {0, 5, 1}, {0, 4, 1}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_25[] = {{0, 7, 1}, {1, 7, 1}, {0, 6, 1}, {1, 6, 1}, {0, 5, 1}, {1, 5, 1}, {0, 4, 1}, {1, 4, 1}, {0, 3, 1}, {1, 3, 1}, {0, 2, 1}, {1, 2, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_26[] = {{0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_27[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
// kTiles16_1 turned over on its 4 x 6 grid: the large tile goes to y = 6 - 0 - 3 = 3 and the two
// plain rows come to lie above it. The singles next to it are counted from the bottom, y = 5, 4,
// 3, and the list ends with the top row.
const ZetAppRenderer2dLayoutTile kTiles16_28[] = {{0, 3, 3}, {3, 5, 1}, {3, 4, 1}, {3, 3, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_29[] = {{0, 1, 3}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles16_30[] = {{0, 0, 3}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}};
// Sixteen equal tiles have the square grid 4 x 4 besides two rows, two columns and the strips. The
// 8 x 9 and 9 x 8 entries are the doubled eight-tile picture with eight singles added below or at
// the right, which is why their numbers exceed those of the plain grids. The last seven entries
// are bottom-up variants.
const ZetAppRenderer2dLayoutCandidate kRow16[] = {
    {1, 16, 1, 1, 1, 0, kTiles16_0},
    {4, 6, 1, 1, 1, 0, kTiles16_1},
    {2, 8, 1, 1, 1, 0, kTiles16_2},
    {4, 4, 1, 1, 1, 0, kTiles16_3},
    {8, 2, 1, 1, 1, 0, kTiles16_4},
    {16, 1, 1, 1, 1, 0, kTiles16_5},
    {6, 4, 1, 1, 1, 0, kTiles16_6},
    {8, 3, 1, 1, 1, 0, kTiles16_7},
    {5, 6, 1, 1, 1, 0, kTiles16_8},
    {6, 5, 1, 1, 1, 0, kTiles16_9},
    {8, 4, 1, 1, 1, 0, kTiles16_10},
    {9, 4, 1, 1, 1, 0, kTiles16_11},
    {10, 4, 1, 1, 1, 0, kTiles16_12},
    {5, 8, 1, 1, 1, 0, kTiles16_13},
    {8, 5, 1, 1, 1, 0, kTiles16_14},
    {11, 4, 1, 1, 1, 0, kTiles16_15},
    {8, 6, 1, 1, 1, 0, kTiles16_16},
    {8, 9, 1, 1, 1, 0, kTiles16_17},
    {9, 8, 1, 1, 1, 0, kTiles16_18},
    {12, 8, 1, 1, 1, 0, kTiles16_19},
    {17, 6, 1, 1, 1, 0, kTiles16_20},
    {13, 8, 1, 1, 1, 0, kTiles16_21},
    {16, 8, 1, 1, 1, 0, kTiles16_22},
    {20, 8, 1, 1, 1, 0, kTiles16_23},
    {1, 16, 1, 1, 1, 0, kTiles16_24},
    {2, 8, 1, 1, 1, 0, kTiles16_25},
    {4, 4, 1, 1, 1, 0, kTiles16_26},
    {8, 2, 1, 1, 1, 0, kTiles16_27},
    {4, 6, 1, 1, 1, 0, kTiles16_28},
    {6, 4, 1, 1, 1, 0, kTiles16_29},
    {8, 3, 1, 1, 1, 0, kTiles16_30},
};
// Seventeen is prime, so this strip and its horizontal counterpart are the equal grids of the row.
// Unlike the smaller prime counts 5, 7, 11 and 13 there is no centred arrangement here; the rows
// from 17 upwards contain no entry that forbids transposing.
const ZetAppRenderer2dLayoutTile kTiles17_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_3[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}};
// A size-3 tile in the corner of a 5 x 5 grid: 25 - 9 + 1 = 17 tiles. Two columns of singles stand
// beside it and two full rows lie below, so it is a frame two cells thick where the L shapes above
// are one cell thick. The list runs row by row after tile 0.
const ZetAppRenderer2dLayoutTile kTiles17_4[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {3, 1, 1}, {4, 1, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_5[] = {{0, 0, 4}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}, {3, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_6[] = {{0, 0, 4}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_7[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}, {10, 2, 1}};
// Two columns of singles between a tile of 4 and one of 3, a further column at the right edge and
// a row closing the gap below the smaller one. The cells are 16 + 9 + 15 = 40 on 10 x 4. It
// extends kTiles13_13 by the column at x = 9, which adds four tiles.
const ZetAppRenderer2dLayoutTile kTiles17_8[] = {{0, 0, 4}, {6, 0, 3}, {4, 0, 1}, {5, 0, 1}, {9, 0, 1}, {4, 1, 1}, {5, 1, 1}, {9, 1, 1}, {4, 2, 1}, {5, 2, 1}, {9, 2, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}};
// Bands of height 3, 1, 2 and 1, each 6 cells wide: two tiles of 3, six singles, three tiles of 2,
// six singles. Without the last band it is kTiles11_10. kTiles17_10 puts the extra six singles at
// the right edge instead and has the grid 7 x 6, so the pair is not a transposition of one
// another.
const ZetAppRenderer2dLayoutTile kTiles17_9[] = {{0, 0, 3}, {3, 0, 3}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_10[] = {{0, 0, 3}, {3, 0, 3}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {6, 4, 1}, {6, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles17_11[] = {{0, 0, 4}, {4, 0, 2}, {6, 0, 2}, {8, 0, 2}, {4, 2, 2}, {6, 2, 2}, {8, 2, 2}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}};
// The first and third entry are the two strips, 1:17 and 17:1 in units of the tile aspect, the
// extreme ratios of the row. Between them the grids stay moderate, from 4 x 8 to 11 x 3. Each
// entry covers its grid and has fills at 1.
const ZetAppRenderer2dLayoutCandidate kRow17[] = {
    {1, 17, 1, 1, 1, 0, kTiles17_0},
    {4, 5, 1, 1, 1, 0, kTiles17_1},
    {17, 1, 1, 1, 1, 0, kTiles17_2},
    {5, 4, 1, 1, 1, 0, kTiles17_3},
    {5, 5, 1, 1, 1, 0, kTiles17_4},
    {4, 8, 1, 1, 1, 0, kTiles17_5},
    {8, 4, 1, 1, 1, 0, kTiles17_6},
    {11, 3, 1, 1, 1, 0, kTiles17_7},
    {10, 4, 1, 1, 1, 0, kTiles17_8},
    {6, 7, 1, 1, 1, 0, kTiles17_9},
    {7, 6, 1, 1, 1, 0, kTiles17_10},
    {10, 5, 1, 1, 1, 0, kTiles17_11},
};
const ZetAppRenderer2dLayoutTile kTiles18_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_6[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}};
// Two large tiles side by side and four rows of four: 8 + 16 = 24 cells on 4 x 6. kTiles18_8 has
// the same grid with the pair stacked. Transposed, that second one gives the rectangles of
// kTiles18_9 on 6 x 4; the transposed form of this one, with a stacked pair on 6 x 4, has no
// upright entry of its own.
const ZetAppRenderer2dLayoutTile kTiles18_7[] = {{0, 0, 2}, {2, 0, 2}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_8[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}, {2, 2, 1}, {3, 2, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles18_9[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {4, 1, 1}, {5, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
// Eighteen equal tiles are drawn in six grids, and three further entries hold two large tiles, e =
// 1. A single large tile, e = 0, has one entry, 7 x 3 with 4 + 17 = 21 cells. With equal groups
// asked for, that entry and its transposed form are what serves one preferred tile.
const ZetAppRenderer2dLayoutCandidate kRow18[] = {
    {1, 18, 1, 1, 1, 0, kTiles18_0},
    {7, 3, 1, 1, 1, 0, kTiles18_1},
    {2, 9, 1, 1, 1, 0, kTiles18_2},
    {3, 6, 1, 1, 1, 0, kTiles18_3},
    {6, 3, 1, 1, 1, 0, kTiles18_4},
    {9, 2, 1, 1, 1, 0, kTiles18_5},
    {18, 1, 1, 1, 1, 0, kTiles18_6},
    {4, 6, 1, 1, 1, 0, kTiles18_7},
    {4, 6, 1, 1, 1, 0, kTiles18_8},
    {6, 4, 1, 1, 1, 0, kTiles18_9},
};
const ZetAppRenderer2dLayoutTile kTiles19_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}};
const ZetAppRenderer2dLayoutTile kTiles19_1[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles19_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}};
// Two large tiles side by side in a 5 x 5 grid: each saves three tiles, 25 - 2 * 3 = 19. The
// transposed form has the rectangles of kTiles19_4, where the pair is stacked; the square grid
// means that the ratio is 1:1 for both entries in both orientations.
const ZetAppRenderer2dLayoutTile kTiles19_3[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles19_4[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles19_5[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles19_6[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {6, 1, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}};
// The 6 x 6 picture of kTiles13_12, in the same index order, with six singles appended as a row at
// y = 6. Appending works without disturbing the order because the added tiles belong to the
// smallest class. In cells 36 + 6 = 42 on 6 x 7. In kTiles19_8 the six go to the right edge and
// are merged into the row order.
const ZetAppRenderer2dLayoutTile kTiles19_7[] = {{0, 0, 3}, {4, 0, 2}, {4, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles19_8[] = {{0, 0, 3}, {4, 0, 2}, {4, 2, 2}, {0, 4, 2}, {2, 4, 2}, {4, 4, 2}, {3, 0, 1}, {6, 0, 1}, {3, 1, 1}, {6, 1, 1}, {3, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {6, 3, 1}, {6, 4, 1}, {6, 5, 1}};
// Both strips and 5 x 5, 7 x 4, 7 x 5, 6 x 7, 7 x 6 and 9 x 3 are the grids. For two size groups
// there is one entry with a single large tile, 9 x 3, two with a pair on 5 x 5, a pair of size 3
// on 7 x 5 and a group of three on 7 x 4, so e = 0, 1 and 2 are covered.
const ZetAppRenderer2dLayoutCandidate kRow19[] = {
    {1, 19, 1, 1, 1, 0, kTiles19_0},
    {9, 3, 1, 1, 1, 0, kTiles19_1},
    {19, 1, 1, 1, 1, 0, kTiles19_2},
    {5, 5, 1, 1, 1, 0, kTiles19_3},
    {5, 5, 1, 1, 1, 0, kTiles19_4},
    {7, 4, 1, 1, 1, 0, kTiles19_5},
    {7, 5, 1, 1, 1, 0, kTiles19_6},
    {6, 7, 1, 1, 1, 0, kTiles19_7},
    {7, 6, 1, 1, 1, 0, kTiles19_8},
};
const ZetAppRenderer2dLayoutTile kTiles20_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}};
// A size-3 tile with a column of three beside it and four full rows below: 28 cells on 4 x 7, less
// 9, plus 1, makes 20 tiles. It continues the series of kTiles12_10 and kTiles16_1, in which each
// further row of four raises the count by four.
const ZetAppRenderer2dLayoutTile kTiles20_1[] = {{0, 0, 3}, {3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles20_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}, {0, 9, 1}, {1, 9, 1}};
const ZetAppRenderer2dLayoutTile kTiles20_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles20_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}};
// Not every factor pair is drawn here: 20 x 1 and 10 x 2 are missing as upright entries and arise
// as the transposed forms of 1 x 20 and 2 x 10. Clearing the transposed flag on those two would
// therefore take the wide arrangements away from twenty tiles, while 4 x 5 and 5 x 4 are both
// present as drawn.
const ZetAppRenderer2dLayoutCandidate kRow20[] = {
    {1, 20, 1, 1, 1, 0, kTiles20_0},
    {4, 7, 1, 1, 1, 0, kTiles20_1},
    {2, 10, 1, 1, 1, 0, kTiles20_2},
    {4, 5, 1, 1, 1, 0, kTiles20_3},
    {5, 4, 1, 1, 1, 0, kTiles20_4},
};
const ZetAppRenderer2dLayoutTile kTiles21_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}};
// A size-2 tile replaces four cells and so lowers the count by three: 24 - 3 = 21 tiles on 4 x 6.
// kTiles21_5 does the same on 6 x 4. Transposing one gives the other's rectangles, with the
// singles numbered in the other direction.
const ZetAppRenderer2dLayoutTile kTiles21_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles21_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles21_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles21_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles21_5[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
// The four equal grids are 1 x 21, 3 x 7, 7 x 3 and 21 x 1, from 21 = 3 * 7. The two entries with
// a large tile sit between the long ratios, at 4:6 and 6:4. No entry has more than one large tile,
// so equal groups with e = 1 find nothing to split in this row.
const ZetAppRenderer2dLayoutCandidate kRow21[] = {
    {1, 21, 1, 1, 1, 0, kTiles21_0},
    {4, 6, 1, 1, 1, 0, kTiles21_1},
    {3, 7, 1, 1, 1, 0, kTiles21_2},
    {7, 3, 1, 1, 1, 0, kTiles21_3},
    {21, 1, 1, 1, 1, 0, kTiles21_4},
    {6, 4, 1, 1, 1, 0, kTiles21_5},
};
const ZetAppRenderer2dLayoutTile kTiles22_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}};
const ZetAppRenderer2dLayoutTile kTiles22_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles22_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}, {0, 9, 1}, {1, 9, 1}, {0, 10, 1}, {1, 10, 1}};
const ZetAppRenderer2dLayoutTile kTiles22_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles22_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}};
// Two large tiles side by side on 7 x 4, 28 - 6 = 22 tiles. kTiles22_6 has the same grid and sizes
// with the pair stacked at the left edge. Since 7 x 4 is not square, the transposed form of
// neither gives the upright form of the other: the four forms are four distinct pictures.
const ZetAppRenderer2dLayoutTile kTiles22_5[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles22_6[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}};
// Entries 5 and 6 tie in grid and in group sizes, so their order alone ranks the side-by-side pair
// before the stacked one. For one large tile there is the 5 x 5 grid, 25 - 3 = 22 tiles, whose
// ratio does not change under transposition.
const ZetAppRenderer2dLayoutCandidate kRow22[] = {
    {1, 22, 1, 1, 1, 0, kTiles22_0},
    {5, 5, 1, 1, 1, 0, kTiles22_1},
    {2, 11, 1, 1, 1, 0, kTiles22_2},
    {11, 2, 1, 1, 1, 0, kTiles22_3},
    {22, 1, 1, 1, 1, 0, kTiles22_4},
    {7, 4, 1, 1, 1, 0, kTiles22_5},
    {7, 4, 1, 1, 1, 0, kTiles22_6},
};
const ZetAppRenderer2dLayoutTile kTiles23_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}};
const ZetAppRenderer2dLayoutTile kTiles23_1[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles23_2[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {6, 1, 1}, {7, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
// Two tiles of 3 and two stacked tiles of 2 share the upper part. The tiles of size 2 reach down
// to y = 4, one row deeper than those of size 3, so the row of singles at y = 3 is interrupted: it
// has x = 0 to 5 and then x = 8. In cells: 18 + 8 + 19 = 45 on 9 x 5.
const ZetAppRenderer2dLayoutTile kTiles23_3[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 2}, {6, 2, 2}, {8, 0, 1}, {8, 1, 1}, {8, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {8, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}};
// A size-4 tile with a frame two cells thick forms a 6 x 6 square, and two stacked tiles of size 3
// stand at its right, 3 + 3 = 6 cells high. The frame has 36 - 16 = 20 singles, which with the
// three larger tiles makes 23. The grid is 9 x 6.
const ZetAppRenderer2dLayoutTile kTiles23_4[] = {{0, 0, 4}, {6, 0, 3}, {6, 3, 3}, {4, 0, 1}, {5, 0, 1}, {4, 1, 1}, {5, 1, 1}, {4, 2, 1}, {5, 2, 1}, {4, 3, 1}, {5, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles23_5[] = {{0, 0, 5}, {6, 0, 3}, {5, 0, 1}, {9, 0, 1}, {10, 0, 1}, {5, 1, 1}, {9, 1, 1}, {10, 1, 1}, {5, 2, 1}, {9, 2, 1}, {10, 2, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}, {10, 4, 1}};
// A size-5 tile, a row and a column of singles around it, then three tiles of size 2 below, with a
// second single column at x = 6 along the full height. The cells are 25 + 12 + 19 = 56 on 7 x 8.
// It is kTiles15_17 plus that column of eight, merged into the row order.
const ZetAppRenderer2dLayoutTile kTiles23_6[] = {{0, 0, 5}, {0, 6, 2}, {2, 6, 2}, {4, 6, 2}, {5, 0, 1}, {6, 0, 1}, {5, 1, 1}, {6, 1, 1}, {5, 2, 1}, {6, 2, 1}, {5, 3, 1}, {6, 3, 1}, {5, 4, 1}, {6, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}, {6, 5, 1}, {6, 6, 1}, {6, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles23_7[] = {{0, 0, 5}, {6, 0, 2}, {6, 2, 2}, {6, 4, 2}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {6, 6, 1}, {7, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles23_8[] = {{0, 0, 5}, {0, 6, 3}, {3, 6, 3}, {5, 0, 1}, {6, 0, 1}, {5, 1, 1}, {6, 1, 1}, {5, 2, 1}, {6, 2, 1}, {5, 3, 1}, {6, 3, 1}, {5, 4, 1}, {6, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}, {6, 5, 1}, {6, 6, 1}, {6, 7, 1}, {6, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles23_9[] = {{0, 0, 5}, {6, 0, 3}, {6, 3, 3}, {5, 0, 1}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {5, 6, 1}, {6, 6, 1}, {7, 6, 1}, {8, 6, 1}};
// For a prime count the strips are the only equal grids, and the other entries mix sizes. The one
// with two size classes is 8 x 4, a group of three large tiles, e = 2; the entries after it have
// three classes. With equal groups asked for and a single preferred tile, no entry of this row has
// the matching drop.
const ZetAppRenderer2dLayoutCandidate kRow23[] = {
    {1, 23, 1, 1, 1, 0, kTiles23_0},
    {23, 1, 1, 1, 1, 0, kTiles23_1},
    {8, 4, 1, 1, 1, 0, kTiles23_2},
    {9, 5, 1, 1, 1, 0, kTiles23_3},
    {9, 6, 1, 1, 1, 0, kTiles23_4},
    {11, 5, 1, 1, 1, 0, kTiles23_5},
    {7, 8, 1, 1, 1, 0, kTiles23_6},
    {8, 7, 1, 1, 1, 0, kTiles23_7},
    {7, 9, 1, 1, 1, 0, kTiles23_8},
    {9, 7, 1, 1, 1, 0, kTiles23_9},
};
const ZetAppRenderer2dLayoutTile kTiles24_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}};
// A size-3 tile in an 8 x 4 grid: 32 - 9 + 1 = 24 tiles. Five columns of singles stand to its
// right and one full row lies below, so the list has 15 tiles beside it, row by row, and then the
// 8 of the bottom row.
const ZetAppRenderer2dLayoutTile kTiles24_1[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles24_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}, {0, 9, 1}, {1, 9, 1}, {0, 10, 1}, {1, 10, 1}, {0, 11, 1}, {1, 11, 1}};
const ZetAppRenderer2dLayoutTile kTiles24_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles24_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles24_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}};
// The equal grids 8 x 3, 12 x 2 and 24 x 1 are not drawn and come from transposing 3 x 8, 2 x 12
// and 1 x 24. They are then numbered down the columns. The 4 x 6 and 6 x 4 grids are both drawn,
// so for them the numbering along the rows is available in either shape.
const ZetAppRenderer2dLayoutCandidate kRow24[] = {
    {1, 24, 1, 1, 1, 0, kTiles24_0},
    {8, 4, 1, 1, 1, 0, kTiles24_1},
    {2, 12, 1, 1, 1, 0, kTiles24_2},
    {3, 8, 1, 1, 1, 0, kTiles24_3},
    {4, 6, 1, 1, 1, 0, kTiles24_4},
    {6, 4, 1, 1, 1, 0, kTiles24_5},
};
const ZetAppRenderer2dLayoutTile kTiles25_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}};
const ZetAppRenderer2dLayoutTile kTiles25_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles25_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles25_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}, {24, 0, 1}};
// A size-4 tile on 5 x 8 cells: 40 - 16 + 1 = 25 tiles. Four singles stand beside it and four full
// rows lie below. The transposed form has the rectangles of kTiles25_5 on 8 x 5, where the four
// columns at the right are listed row by row.
const ZetAppRenderer2dLayoutTile kTiles25_4[] = {{0, 0, 4}, {4, 0, 1}, {4, 1, 1}, {4, 2, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {4, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}, {3, 7, 1}, {4, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles25_5[] = {{0, 0, 4}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}};
// The square 5 x 5 grid of equal tiles is the one with the ratio of a single tile. The three
// entries with a large tile all split after index 0, with sizes 2 or 4, so the choice between them
// for one preferred tile is one of ratio: 7:4, 5:8 or 8:5, and their inverses.
const ZetAppRenderer2dLayoutCandidate kRow25[] = {
    {1, 25, 1, 1, 1, 0, kTiles25_0},
    {7, 4, 1, 1, 1, 0, kTiles25_1},
    {5, 5, 1, 1, 1, 0, kTiles25_2},
    {25, 1, 1, 1, 1, 0, kTiles25_3},
    {5, 8, 1, 1, 1, 0, kTiles25_4},
    {8, 5, 1, 1, 1, 0, kTiles25_5},
};
const ZetAppRenderer2dLayoutTile kTiles26_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}, {0, 25, 1}};
// A size-5 tile and a 5 x 5 block of singles, each half of a 10 x 5 grid: 25 + 25 = 50 cells and 1
// + 25 = 26 tiles. Tile 0 gets as much area as the other 25 together. Transposed, the block lies
// below the large tile on 5 x 10.
const ZetAppRenderer2dLayoutTile kTiles26_1[] = {{0, 0, 5}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles26_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}, {0, 9, 1}, {1, 9, 1}, {0, 10, 1}, {1, 10, 1}, {0, 11, 1}, {1, 11, 1}, {0, 12, 1}, {1, 12, 1}};
const ZetAppRenderer2dLayoutTile kTiles26_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {11, 1, 1}, {12, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles26_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}, {24, 0, 1}, {25, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles26_5[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles26_6[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
// The last two entries share the 8 x 4 grid and the sizes, 2 * 4 + 24 = 32 cells, and differ in
// whether the pair of large tiles is in a row or in a column. The single large tile is served by
// 10 x 5. The remaining entries are the factor pairs of 26 in both directions.
const ZetAppRenderer2dLayoutCandidate kRow26[] = {
    {1, 26, 1, 1, 1, 0, kTiles26_0},
    {10, 5, 1, 1, 1, 0, kTiles26_1},
    {2, 13, 1, 1, 1, 0, kTiles26_2},
    {13, 2, 1, 1, 1, 0, kTiles26_3},
    {26, 1, 1, 1, 1, 0, kTiles26_4},
    {8, 4, 1, 1, 1, 0, kTiles26_5},
    {8, 4, 1, 1, 1, 0, kTiles26_6},
};
const ZetAppRenderer2dLayoutTile kTiles27_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1}};
// A size-2 tile in a 5 x 6 grid: 30 - 3 = 27 tiles. kTiles27_5 does it on 6 x 5. A single cell
// less in either direction would not do, as 27 tiles with one of size 2 need exactly 30 cells.
const ZetAppRenderer2dLayoutTile kTiles27_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles27_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}, {0, 8, 1}, {1, 8, 1}, {2, 8, 1}};
const ZetAppRenderer2dLayoutTile kTiles27_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}};
const ZetAppRenderer2dLayoutTile kTiles27_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}, {24, 0, 1}, {25, 0, 1}, {26, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles27_5[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}};
// Equal grids for 27 exist as 1, 3, 9 and 27 columns, none of them near a square: the closest are
// 3 x 9 and 9 x 3. The two near-square grids, 5 x 6 and 6 x 5, are reached by making tile 0
// larger, which uses up the three cells that 27 equal tiles would leave over.
const ZetAppRenderer2dLayoutCandidate kRow27[] = {
    {1, 27, 1, 1, 1, 0, kTiles27_0},
    {5, 6, 1, 1, 1, 0, kTiles27_1},
    {3, 9, 1, 1, 1, 0, kTiles27_2},
    {9, 3, 1, 1, 1, 0, kTiles27_3},
    {27, 1, 1, 1, 1, 0, kTiles27_4},
    {6, 5, 1, 1, 1, 0, kTiles27_5},
};
const ZetAppRenderer2dLayoutTile kTiles28_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1}, {0, 27, 1}};
// A size-3 tile in the corner of a 6 x 6 grid: 36 - 9 + 1 = 28 tiles, a quarter of the area for
// tile 0. The frame is three cells thick, so after the nine singles beside it three full rows of
// six follow.
const ZetAppRenderer2dLayoutTile kTiles28_1[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}};
const ZetAppRenderer2dLayoutTile kTiles28_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}, {0, 9, 1}, {1, 9, 1}, {0, 10, 1}, {1, 10, 1}, {0, 11, 1}, {1, 11, 1}, {0, 12, 1}, {1, 12, 1}, {0, 13, 1}, {1, 13, 1}};
const ZetAppRenderer2dLayoutTile kTiles28_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}};
const ZetAppRenderer2dLayoutTile kTiles28_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles28_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {11, 1, 1}, {12, 1, 1}, {13, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles28_6[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}, {24, 0, 1}, {25, 0, 1}, {26, 0, 1}, {27, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles28_7[] = {{0, 0, 3}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles28_8[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}, {10, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}};
// Three tiles of size 3, a block of four columns and three rows, then a full row of thirteen: 27 +
// 12 + 13 = 52 cells on 13 x 4. This, the 11 x 4 and the 9 x 4 arrangement have three, two and one
// large tile, and each further large tile widens the grid by 2, since it takes 8 cells more and
// the height is 4.
const ZetAppRenderer2dLayoutTile kTiles28_9[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {9, 1, 1}, {10, 1, 1}, {11, 1, 1}, {12, 1, 1}, {9, 2, 1}, {10, 2, 1}, {11, 2, 1}, {12, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}, {11, 3, 1}, {12, 3, 1}};
// The grids 9 x 4, 11 x 4 and 13 x 4 at the end split after index 0, 1 and 2, which gives equal
// groups a wide arrangement for one, two and three preferred tiles. For one preferred tile there
// is also 6 x 6, at the ratio of a single tile.
const ZetAppRenderer2dLayoutCandidate kRow28[] = {
    {1, 28, 1, 1, 1, 0, kTiles28_0},
    {6, 6, 1, 1, 1, 0, kTiles28_1},
    {2, 14, 1, 1, 1, 0, kTiles28_2},
    {4, 7, 1, 1, 1, 0, kTiles28_3},
    {7, 4, 1, 1, 1, 0, kTiles28_4},
    {14, 2, 1, 1, 1, 0, kTiles28_5},
    {28, 1, 1, 1, 1, 0, kTiles28_6},
    {9, 4, 1, 1, 1, 0, kTiles28_7},
    {11, 4, 1, 1, 1, 0, kTiles28_8},
    {13, 4, 1, 1, 1, 0, kTiles28_9},
};
// The vertical strip gives narrow cells to the tiles: with 16:9 tiles the 1 x 29 grid has the
// ratio 16:261. Transposed it is the same as kTiles29_2, 29 x 1 with the ratio 464:9. The two
// together are the extremes of what the row can offer.
const ZetAppRenderer2dLayoutTile kTiles29_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1}, {0, 27, 1}, {0, 28, 1}};
const ZetAppRenderer2dLayoutTile kTiles29_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles29_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}, {24, 0, 1}, {25, 0, 1}, {26, 0, 1}, {27, 0, 1}, {28, 0, 1}};
const ZetAppRenderer2dLayoutTile kTiles29_3[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles29_4[] = {{0, 0, 2}, {0, 2, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles29_5[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}};
// The frame two cells thick around a size-4 tile, two stacked tiles of size 3 and a closing column
// at x = 9: the picture of kTiles23_4 with six singles more. They are merged into the row order,
// so each of the six rows ends with its tile at x = 9. In cells: 16 + 18 + 26 = 60 on 10 x 6.
const ZetAppRenderer2dLayoutTile kTiles29_6[] = {{0, 0, 4}, {6, 0, 3}, {6, 3, 3}, {4, 0, 1}, {5, 0, 1}, {9, 0, 1}, {4, 1, 1}, {5, 1, 1}, {9, 1, 1}, {4, 2, 1}, {5, 2, 1}, {9, 2, 1}, {4, 3, 1}, {5, 3, 1}, {9, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {9, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}, {5, 5, 1}, {9, 5, 1}};
// The last four entries have fills at 0 although their tiles cover the grids completely: 35, 35,
// 45 and 60 cells. The flag is therefore a property of the entry in its own right and cannot be
// derived by counting cells. The first three entries, also full, have it at 1.
const ZetAppRenderer2dLayoutCandidate kRow29[] = {
    {1, 29, 1, 1, 1, 0, kTiles29_0},
    {8, 4, 1, 1, 1, 0, kTiles29_1},
    {29, 1, 1, 1, 1, 0, kTiles29_2},
    {7, 5, 0, 1, 1, 0, kTiles29_3},
    {7, 5, 0, 1, 1, 0, kTiles29_4},
    {9, 5, 0, 1, 1, 0, kTiles29_5},
    {10, 6, 0, 1, 1, 0, kTiles29_6},
};
const ZetAppRenderer2dLayoutTile kTiles30_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1}, {0, 27, 1}, {0, 28, 1}, {0, 29, 1}};
// A size-4 tile on 9 x 5 cells: 45 - 16 + 1 = 30 tiles. Five columns of four singles stand beside
// it, tiles 1 to 20, and the bottom row holds the last nine. Tile 0 takes 16 of 45 cells, about 36
// percent.
const ZetAppRenderer2dLayoutTile kTiles30_1[] = {{0, 0, 4}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles30_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}, {0, 9, 1}, {1, 9, 1}, {0, 10, 1}, {1, 10, 1}, {0, 11, 1}, {1, 11, 1}, {0, 12, 1}, {1, 12, 1}, {0, 13, 1}, {1, 13, 1}, {0, 14, 1}, {1, 14, 1}};
const ZetAppRenderer2dLayoutTile kTiles30_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}, {0, 8, 1}, {1, 8, 1}, {2, 8, 1}, {0, 9, 1}, {1, 9, 1}, {2, 9, 1}};
const ZetAppRenderer2dLayoutTile kTiles30_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {4, 5, 1}};
// From here to the end of the table fills is 0 throughout, though each of these grids is covered.
// The row is short because the wide equal grids are not drawn: 30 x 1, 15 x 2, 10 x 3 and 6 x 5
// come from transposing 1 x 30, 2 x 15, 3 x 10 and 5 x 6.
const ZetAppRenderer2dLayoutCandidate kRow30[] = {
    {1, 30, 0, 1, 1, 0, kTiles30_0},
    {9, 5, 0, 1, 1, 0, kTiles30_1},
    {2, 15, 0, 1, 1, 0, kTiles30_2},
    {3, 10, 0, 1, 1, 0, kTiles30_3},
    {5, 6, 0, 1, 1, 0, kTiles30_4},
};
const ZetAppRenderer2dLayoutTile kTiles31_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1}, {0, 27, 1}, {0, 28, 1}, {0, 29, 1}, {0, 30, 1}};
const ZetAppRenderer2dLayoutTile kTiles31_1[] = {{0, 0, 5}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}, {10, 2, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}, {10, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles31_2[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}, {24, 0, 1}, {25, 0, 1}, {26, 0, 1}, {27, 0, 1}, {28, 0, 1}, {29, 0, 1}, {30, 0, 1}};
// Three tiles of size 2 in the top row of an 8 x 5 grid: 40 - 3 * 3 = 31 tiles. kTiles31_4 has the
// same 40 cells and the same sizes on 10 x 4. The number of cells is fixed by the tile count and
// the group sizes, and the shape of the grid is what remains to choose.
const ZetAppRenderer2dLayoutTile kTiles31_3[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {6, 1, 1}, {7, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles31_4[] = {{0, 0, 2}, {2, 0, 2}, {4, 0, 2}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {8, 2, 1}, {9, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles31_5[] = {{0, 0, 3}, {3, 0, 3}, {6, 0, 3}, {9, 0, 1}, {10, 0, 1}, {9, 1, 1}, {10, 1, 1}, {9, 2, 1}, {10, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}, {8, 3, 1}, {9, 3, 1}, {10, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}, {7, 4, 1}, {8, 4, 1}, {9, 4, 1}, {10, 4, 1}};
// Two entries have the grid 11 x 5: one tile of 5 with thirty singles, and three tiles of 3 with
// twenty-eight. Both come to 55 cells, 25 + 30 and 27 + 28. The position of the drop, after index
// 0 or after index 2, tells them apart in equal-groups mode; otherwise the order does.
const ZetAppRenderer2dLayoutCandidate kRow31[] = {
    {1, 31, 0, 1, 1, 0, kTiles31_0},
    {11, 5, 0, 1, 1, 0, kTiles31_1},
    {31, 1, 0, 1, 1, 0, kTiles31_2},
    {8, 5, 0, 1, 1, 0, kTiles31_3},
    {10, 4, 0, 1, 1, 0, kTiles31_4},
    {11, 5, 0, 1, 1, 0, kTiles31_5},
};
// The last tile has y = 31, so the grid number goes up to 32, the same as the highest tile count.
// No coordinate or size in this row exceeds that, and transposing this strip gives kTiles32_6
// index for index.
const ZetAppRenderer2dLayoutTile kTiles32_0[] = {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}, {0, 7, 1}, {0, 8, 1}, {0, 9, 1}, {0, 10, 1}, {0, 11, 1}, {0, 12, 1}, {0, 13, 1}, {0, 14, 1}, {0, 15, 1}, {0, 16, 1}, {0, 17, 1}, {0, 18, 1}, {0, 19, 1}, {0, 20, 1}, {0, 21, 1}, {0, 22, 1}, {0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1}, {0, 27, 1}, {0, 28, 1}, {0, 29, 1}, {0, 30, 1}, {0, 31, 1}};
// A size-2 tile on 7 x 5 cells: 35 - 3 = 32 tiles. The two rows beside the large tile hold five
// singles each, followed by three full rows of seven. It is the entry of this row with a drop in
// size, and the others are equal grids.
const ZetAppRenderer2dLayoutTile kTiles32_1[] = {{0, 0, 2}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 4, 1}, {5, 4, 1}, {6, 4, 1}};
const ZetAppRenderer2dLayoutTile kTiles32_2[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 2, 1}, {1, 2, 1}, {0, 3, 1}, {1, 3, 1}, {0, 4, 1}, {1, 4, 1}, {0, 5, 1}, {1, 5, 1}, {0, 6, 1}, {1, 6, 1}, {0, 7, 1}, {1, 7, 1}, {0, 8, 1}, {1, 8, 1}, {0, 9, 1}, {1, 9, 1}, {0, 10, 1}, {1, 10, 1}, {0, 11, 1}, {1, 11, 1}, {0, 12, 1}, {1, 12, 1}, {0, 13, 1}, {1, 13, 1}, {0, 14, 1}, {1, 14, 1}, {0, 15, 1}, {1, 15, 1}};
const ZetAppRenderer2dLayoutTile kTiles32_3[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {0, 4, 1}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {0, 5, 1}, {1, 5, 1}, {2, 5, 1}, {3, 5, 1}, {0, 6, 1}, {1, 6, 1}, {2, 6, 1}, {3, 6, 1}, {0, 7, 1}, {1, 7, 1}, {2, 7, 1}, {3, 7, 1}};
const ZetAppRenderer2dLayoutTile kTiles32_4[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 1}, {5, 2, 1}, {6, 2, 1}, {7, 2, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {5, 3, 1}, {6, 3, 1}, {7, 3, 1}};
const ZetAppRenderer2dLayoutTile kTiles32_5[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {10, 1, 1}, {11, 1, 1}, {12, 1, 1}, {13, 1, 1}, {14, 1, 1}, {15, 1, 1}};
const ZetAppRenderer2dLayoutTile kTiles32_6[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}, {10, 0, 1}, {11, 0, 1}, {12, 0, 1}, {13, 0, 1}, {14, 0, 1}, {15, 0, 1}, {16, 0, 1}, {17, 0, 1}, {18, 0, 1}, {19, 0, 1}, {20, 0, 1}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}, {24, 0, 1}, {25, 0, 1}, {26, 0, 1}, {27, 0, 1}, {28, 0, 1}, {29, 0, 1}, {30, 0, 1}, {31, 0, 1}};
// The highest row the table has; a count above 32 has no row to index, so callers have to keep N
// within 0 to 32. The equal grids are the six factor pairs of 32 in both directions. Nothing here
// has a second large tile, so two preferred tiles in equal-groups mode find no matching drop.
const ZetAppRenderer2dLayoutCandidate kRow32[] = {
    {1, 32, 0, 1, 1, 0, kTiles32_0},
    {7, 5, 0, 1, 1, 0, kTiles32_1},
    {2, 16, 0, 1, 1, 0, kTiles32_2},
    {4, 8, 0, 1, 1, 0, kTiles32_3},
    {8, 4, 0, 1, 1, 0, kTiles32_4},
    {16, 2, 0, 1, 1, 0, kTiles32_5},
    {32, 1, 0, 1, 1, 0, kTiles32_6},
};
// clang-format on

template <ZetSizeT Count> constexpr ZetAppRenderer2dLayoutRow Row(const ZetAppRenderer2dLayoutCandidate (&row)[Count]) {
    // Takes the array by reference so that its length is deduced at compile time; a pointer
    // parameter would lose it. An entry added to or removed from a row thus changes the count
    // without a second place to edit. As the function is constexpr and the arrays have static
    // storage, the table is filled by constant initialization, before constructors of global
    // objects run.
    return ZetAppRenderer2dLayoutRow{row, (uint32_t)Count};
}

} // namespace

// The position in this list is the tile count, so the rows must stay in ascending order without
// gaps: row N promises N tiles behind each tile pointer, and a swapped line would make the engine
// read an array of the wrong length. Row 0 has a null pointer with count 0, so a loop over its
// candidates ends before touching it. The extern declaration in the header gives this const object
// external linkage, while the arrays it points to stay private to this file.
const ZetAppRenderer2dLayoutRow ZetAppRenderer2dLayoutTable[ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES + 1] = {
    {nullptr, 0},
    Row(kRow1),
    Row(kRow2),
    Row(kRow3),
    Row(kRow4),
    Row(kRow5),
    Row(kRow6),
    Row(kRow7),
    Row(kRow8),
    Row(kRow9),
    Row(kRow10),
    Row(kRow11),
    Row(kRow12),
    Row(kRow13),
    Row(kRow14),
    Row(kRow15),
    Row(kRow16),
    Row(kRow17),
    Row(kRow18),
    Row(kRow19),
    Row(kRow20),
    Row(kRow21),
    Row(kRow22),
    Row(kRow23),
    Row(kRow24),
    Row(kRow25),
    Row(kRow26),
    Row(kRow27),
    Row(kRow28),
    Row(kRow29),
    Row(kRow30),
    Row(kRow31),
    Row(kRow32),
};
