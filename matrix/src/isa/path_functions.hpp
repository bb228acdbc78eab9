// What each path's unit exports: one table of functions, the same for every
// instruction set, filled from the one source compiled once per row of
// isa/table.hpp. Only pointers, integers and plain structs of doubles cross
// it, never vector types, since each unit is compiled for its own
// instruction set.
#pragma once

#include <cstdint>

#include "isa/table.hpp"

namespace matrix::detail {

// The most pivots any path puts in one block.
inline constexpr long max_block_pivots = 64;

// What the phases of one block share: the pivot rows' multipliers (earlier
// pivots below the diagonal, later ones above), reciprocal pivots, and own
// columns as their own pivots leave them (row t at t * the path's block).
struct block_factors {
  alignas(largest_cache_line()) double block[max_block_pivots * max_block_pivots];
  double lu[max_block_pivots * max_block_pivots];
  double recip[max_block_pivots];
};

// Room for one thread's working state in the row phase, whichever path's:
// every thread keeps it on its own stack.
struct alignas(largest_cache_line()) thread_scratch {
  unsigned char bytes[256 * 1024];
};

// The passes of the row step over a chunk of rows. Where the pivot rows are
// short (update_rows_by_sweeps false), `multipliers` alone does all of a
// chunk's work; on wide matrices it makes the chunk's multipliers, the
// sweep items then update the chunk a column sweep at a time, and
// `panel_columns` rebuilds its panel columns. `more_multipliers` is the
// multipliers pass on other chunks of a block by a thread that has run that
// pass of the block already: it reuses what the first left in the thread's
// scratch (the pivot rows' bounds, and their packed copy where one pass
// does all), which depends on the pivot rows alone.
enum class row_pass : std::int32_t { multipliers, panel_columns, more_multipliers };

// Which of a block's row chunks a row-step call counts: `limit` of them
// (all, where there are fewer), from chunk `rotate` on, wrapping past the
// last to the first. The chunks first, first + stride, ... of a call are
// counted within it. A team gives the chunks that hold the next block's
// pivot rows a window of their own, done first, and the rest of them
// another.
struct chunk_window {
  std::int32_t rotate = 0;
  std::int32_t limit = INT32_MAX;
};

// invert_blocked is the whole inversion on one thread. The phases are its
// steps for the block of pivots from i0 (see schedule/blocked.hpp), for a
// caller that shares them among threads: every element gets the same
// operations in the same order whichever range a call covers, so any split
// gives the same bits.
struct path_functions {
  // Returns the usable pivots processed.
  std::int32_t (*invert_blocked)(double** m, std::int32_t n);
  // One matrix of order 1 <= n below the row's blocked order: the usable
  // pivots, as the plain loop's.
  std::int32_t (*invert_small)(double** m, std::int32_t n);
  // count >= 1 matrices of order n >= 1, each as its own call would leave
  // it; pivots, unless null, receives each one's usable pivots.
  void (*invert_batch)(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots);
  // The tile update alone, in cache (see run_tile_kernel in invert.hpp).
  std::int64_t (*run_tile_kernel)(std::int64_t pivot_steps);
  // The machine's multiply-subtract peak in this vector unit: `rounds` of
  // peak_pairs_per_round pairs on independent chains (see run_peak_chains).
  double (*run_peak_chains)(std::int64_t rounds, double factor);
  std::int32_t peak_pairs_per_round;
  // The columns of the pivot rows' widest strip on this path: the unit in
  // which their phases split best (the rows' unit is the tile's rows).
  std::int32_t strip_columns;

  // Steps 1 to 4 of a block: hc is the count of usable pivots that the
  // first returns; column ranges [c0, c1) skip the block's own columns by
  // themselves. The row step takes the chunks first, first + stride, ... of
  // the tile's rows, counting the n - hc rows other than the pivot rows in
  // order. It is row_pass::multipliers alone, or where update_rows_by_sweeps
  // holds, that pass, then the chunks' sweep items, then
  // row_pass::panel_columns, each chunk's in that order; the sweep items of
  // a chunk may go to any thread that has run the first pass of the block
  // itself. Each row-step call counts its chunks within its window.
  std::int32_t (*eliminate_block_phase)(double** m, std::int32_t n, std::int32_t i0, block_factors* f);
  void (*eliminate_strips_phase)(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0,
                                 std::int32_t c1, const block_factors* f);
  bool (*update_rows_by_sweeps)(std::int32_t n, std::int32_t i0, std::int32_t hc);
  void (*update_rows_phase)(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, row_pass pass,
                            std::int32_t first, std::int32_t stride, chunk_window w, const block_factors* f,
                            thread_scratch* s);
  // The sweep items of the chunks first, first + stride, ..., and one of
  // them; the rows of item `next` (unless negative) are asked for meanwhile.
  std::int64_t (*update_sweep_items)(std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                                     std::int32_t stride, chunk_window w);
  void (*update_sweep_item)(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                            std::int32_t stride, chunk_window w, std::int64_t item, std::int64_t next,
                            thread_scratch* s);
  // Step 4: the block's later pivots, whose updates to its own pivot rows
  // steps 1 and 2 deferred, applied within the block's columns (written to
  // the matrix, or with `into` row a of them to into + a *
  // max_block_pivots, the last row having none)...
  void (*apply_deferred_block_phase)(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, block_factors* f,
                                     double* into);
  // ...and on the pivot rows' columns [c0, c1).
  void (*apply_deferred_strips_phase)(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0,
                                      std::int32_t c1, const block_factors* f);
};

}  // namespace matrix::detail
