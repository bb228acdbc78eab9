// Each thread's working state in the row step: the packed pivot rows of a
// sweep, the chunk's packed multipliers and the skipping's bounds.
#pragma once

#include "invert.hpp"
#include "isa/path_functions.hpp"
#include "kernels/tiny_products.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

// Widest column range the tile updates take in one sweep of the rows: the
// block's pivot rows over that range are packed once, tile by tile, and stay
// in the second-level cache while every row chunk streams its tiles over
// them, so the tile update never meets the matrix's stride (at power-of-two
// strides, 64 pivot rows read in place fight over a few cache sets).
inline constexpr long panel_columns = path_row.sweep_columns;
static_assert(panel_columns % NR == 0, "a sweep is whole tiles");
// A sweep's tiles: the columns either side of the block's own may each end
// in a ragged one.
inline constexpr long max_tiles = panel_columns / NR + 2;

// Where the row asks for it, two blocks' pivots go over the other rows'
// outer columns in one tile pass (schedule/block_pairs.hpp): their packed
// rows, over a narrower sweep, and their chunk's multipliers take the room
// of one block's packed rows.
inline constexpr long pair_columns = path_row.pair_sweep_columns;
inline constexpr bool pairs_of_blocks = pair_columns > 0;
inline constexpr long PB = 2 * KB;  // a pair's pivots
inline constexpr long panel_pivots = pairs_of_blocks ? PB : KB;
static_assert(pair_columns % NR == 0 && (pair_columns / NR + 2) * PB * NR + PB * MP <= max_tiles * KB * NR,
              "a pair's sweep is whole tiles, packed with its multipliers in one block's room");
static_assert(!pairs_of_blocks || 3 * KB * KB <= max_tiles * KB * NR,
              "three blocks' own columns fit the packed rows' room between sweeps");

// The block's pivot rows' multipliers, reciprocals and finished own columns
// (block_factors, in isa/path_functions.hpp) are shared by every thread that works on the
// block; the rest is each thread's own. Both live on the stack, whatever the
// order.
static_assert(KB <= max_block_pivots, "block_factors holds a block");
struct scratch {
  alignas(path_row.cache_line_bytes) double packed[max_tiles * KB * NR];  // a sweep's pivot rows: [tile][pivot][column]
  alignas(path_row.cache_line_bytes) double panel[KB * MP];  // a chunk's panel columns, transposed: [k][row]
  alignas(path_row.cache_line_bytes) double c_edge[MR * NR];
  alignas(path_row.cache_line_bytes) double dummy[NR];  // target of the absent rows of a ragged chunk
  long tile_col[max_tiles];                             // first column of each packed tile
  long tile_width[max_tiles];
  long tiles;
  long packed_sweep;  // the column sweep they are of
  double* ahead[MR];  // the next item's rows, which the first tiles ask for (update_packed)
  long ahead_col;     // their first tile's column in the next item (negative: none asked for)
  int ahead_rows, ahead_lo, ahead_hi;
  unsigned sweep_lo;  // the packed pivot rows' smallest exponent, for the skipping
  const double* pivot[panel_pivots];
  const double* block;  // the block's finished own columns, in its block_factors
  tiny_bounds bounds;   // its pointers set to pivot and panel
};

// A pair's chunk of multipliers, at the end of the packed rows' room.
inline double* pair_panel(scratch& s) {
  return s.packed + (max_tiles * KB * NR - PB * MP);
}

// The rest of the stated bound is for the frames around the scratch and the
// block's factors.
static_assert(sizeof(scratch) + sizeof(block_factors) + 4096 <= inversion_stack_bound,
              "the scratch fits the stated stack bound");
// A thread of the parallel inversion keeps the scratch in its own room.
static_assert(sizeof(scratch) <= sizeof(thread_scratch), "the scratch fits a thread's room for it");

// The bytes are only ever this path's scratch, an aggregate of plain
// members, which such storage provides by itself.
inline scratch& own_scratch(thread_scratch* s) {
  return *reinterpret_cast<scratch*>(s->bytes);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace matrix::detail::MATRIX_PATH
