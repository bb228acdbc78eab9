// The blocked Gauss-Jordan inversion, compiled once per instruction set:
// the steps of a block as phases that threads can share, and the whole
// inversion on one thread.
//
// Each element's result depends only on the operations applied to it, and the
// plain loop applies, for pivot i, either the scaling (to row i) or one
// c - f * p (to every other row, after clearing column i). The schedule below
// applies to every element the same operations with the same operands in the
// same order, so its bits equal the plain loop's, including the state left
// when a pivot is unusable. For a block of pivots [i0, i1):
//   1. the pivot rows within the block's columns, row by row: the block's
//      earlier pivots, then the check and the scaling; their multipliers
//      and reciprocals are kept, and an unusable pivot ends the block there
//      with its row untouched;
//   2. the pivot rows' other columns, strip by strip, from those
//      multipliers: every pivot row now stands exactly as its own pivot
//      left it, the later pivots' updates to it being deferred;
//   3. every other row: its multipliers from its panel columns, then the
//      register-tiled update of all its other columns;
//   4. the deferred later pivots on the pivot rows, in ascending order.
// After an unusable pivot, steps 2 to 4 run for the pivots before it (its
// row and those after it counting as other rows), which is what the plain
// loop would have left.
//
// Applying pivots [lo, hi) to a row x needs, per pivot t, the multiplier
// f_t = x[t] as it stands once pivots lo..t-1 are applied. Columns k outside
// [lo, hi) just receive x[k] -= f_t * p_t[k] for each t. A column k inside is
// cleared at its own pivot, so it ends as 0 - f_k * p_k[k] - f_{k+1} *
// p_{k+1}[k] - ...: the "forward" sweep (columns right of each pivot only)
// turns x[lo..hi) into the multipliers themselves, and the "finalise" sweep
// rebuilds those columns from them.
#pragma once

#include <cstdint>

#include "isa/path_functions.hpp"
#include "kernels/pivot_strips.hpp"
#include "kernels/vector.hpp"
#include "schedule/block_pairs.hpp"
#include "schedule/pivot_block.hpp"
#include "schedule/row_update.hpp"
#include "schedule/scratch.hpp"

namespace matrix::detail::MATRIX_PATH {

// The steps of one block of pivots [i0, i0 + b), as phases that threads can
// share (the signatures of path_functions, which holds them): the first and
// fourth are small and serial, the others split by columns or by rows
// without changing any element's operations.
inline int block_order(int i0, int n) {
  return n - i0 < KB ? n - i0 : static_cast<int>(KB);
}

// Step 1: returns the usable pivots hc.
inline std::int32_t eliminate_block_phase(double** m, std::int32_t n, std::int32_t i0, block_factors* f) {
  return eliminate_block(m, i0, block_order(i0, n), *f);
}

// Step 2 on the pivot rows' columns [c0, c1) (those of the block excepted).
inline void eliminate_strips_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0,
                                   std::int32_t c1, const block_factors* f) {
  const std::int32_t i1 = i0 + block_order(i0, n);
  const eliminate_op op{hc, f->lu, max_block_pivots, f->recip, m + i0};
  if (c0 < i0) walk_strips(c0, c1 < i0 ? c1 : i0, op);
  if (c1 > i1) walk_strips(c0 > i1 ? c0 : i1, c1, op);
}

// Step 3 is the multipliers pass, the sweep items and the panel-columns
// pass where the rows go by column sweeps, in that order for each chunk;
// the multipliers pass alone where not. The passes take the chunks first,
// first + stride, ... of MR of the n - hc rows other than the pivots'.
inline bool update_rows_by_sweeps(std::int32_t n, std::int32_t i0, std::int32_t hc) {
  return rows_by_sweeps(i0, i0 + hc, n);
}

inline void update_rows(double** m, int n, int i0, int hc, row_pass pass, int first, int stride, chunk_window w,
                        const block_factors& f, scratch& s) {
  if (pass == row_pass::multipliers) {
    s.bounds.pivot = s.pivot;
    s.bounds.panel = s.panel;
    // Where one pass does all, the rows read the pivot rows only while
    // packing them, so that a team may start the pivot rows' deferred
    // updates once every member has packed.
    s.bounds.packed = rows_by_sweeps(i0, i0 + hc, n) ? nullptr : s.packed;
    s.bounds.tile_col = s.tile_col;
    s.bounds.tile_width = s.tile_width;
    s.bounds.tiles = &s.tiles;
    s.block = f.block;
    for (int t = 0; t < hc; ++t) s.pivot[t] = m[i0 + t];
    bound_pivot_rows(hc, n, s.bounds);
  }
  // An unusable pivot's row is untouched so far, like the rows after it.
  const bool again = pass == row_pass::more_multipliers;
  apply_pivots_pass(m, i0, i0 + hc, n, again ? row_pass::multipliers : pass, first, stride, w, s, again);
}

inline void update_rows_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, row_pass pass,
                              std::int32_t first, std::int32_t stride, chunk_window w, const block_factors* f,
                              thread_scratch* s) {
  update_rows(m, n, i0, hc, pass, first, stride, w, *f, own_scratch(s));
}

inline std::int64_t update_sweep_items(std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                                       std::int32_t stride, chunk_window w) {
  return sweep_items(i0, i0 + hc, n, first, stride, w);
}

inline void update_sweep_item(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                              std::int32_t stride, chunk_window w, std::int64_t item, std::int64_t next,
                              thread_scratch* s) {
  apply_sweep_item(m, i0, i0 + hc, n, first, stride, w, item, next, own_scratch(s));
}

// Step 4, within the block's columns.
inline void apply_deferred_block_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, block_factors* f,
                                       double* into) {
  apply_deferred_block(m, i0, block_order(i0, n), hc, *f, into);
}

// Step 4 on the pivot rows' columns [c0, c1) (those of the block excepted).
inline void apply_deferred_strips_phase(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0,
                                        std::int32_t c1, const block_factors* f) {
  const std::int32_t i1 = i0 + block_order(i0, n);
  const deferred_op op{hc, f->lu, max_block_pivots, m + i0};
  if (c0 < i0) walk_strips(c0, c1 < i0 ? c1 : i0, op);
  if (c1 > i1) walk_strips(c0 > i1 ? c0 : i1, c1, op);
}

// Steps 2 to 4 of the block from i0, its step 1 done with hc usable pivots.
inline void finish_block(double** m, int n, int i0, int hc, block_factors& f, scratch& s) {
  if (hc == 0) return;
  eliminate_strips_phase(m, n, i0, hc, 0, n, &f);
  // A block whose usable pivots are every row (n <= KB, none refused)
  // leaves no other row: their step, and the pivot rows' exponent bounds
  // that only it reads, would be some 9 % of such a call's time.
  if (n - hc > 0) {
    update_rows(m, n, i0, hc, row_pass::multipliers, 0, 1, {}, f, s);
    if (rows_by_sweeps(i0, i0 + hc, n)) {
      const long items = sweep_items(i0, i0 + hc, n, 0, 1, {});
      for (long item = 0; item < items; ++item) {
        apply_sweep_item(m, i0, i0 + hc, n, 0, 1, {}, item, item + 1 < items ? item + 1 : -1, s);
      }
      update_rows(m, n, i0, hc, row_pass::panel_columns, 0, 1, {}, f, s);
    }
  }
  apply_deferred_block_phase(m, n, i0, hc, &f, nullptr);
  apply_deferred_strips_phase(m, n, i0, hc, 0, n, &f);
}

// The whole inversion on the calling thread, its scratch (smaller than a
// thread_scratch) on its stack. Where the row asks for it, blocks go in
// pairs while a pair fits (schedule/block_pairs.hpp).
inline std::int32_t invert_blocked_matrix(double** m, std::int32_t n) {
  scratch s;
  block_factors f;
  for (int i0 = 0; i0 < n; i0 += KB) {
    const int hc = eliminate_block_phase(m, n, i0, &f);
    if constexpr (pairs_of_blocks) {
      if (hc == KB && pair_fits(i0, n)) {
        eliminate_strips_phase(m, n, i0, hc, 0, n, &f);
        const int hb = invert_pair(m, n, i0, f, s);
        i0 += KB;
        if (hb < KB) {
          finish_block(m, n, i0, hb, f, s);
          return i0 + hb;
        }
        continue;
      }
    }
    finish_block(m, n, i0, hc, f, s);
    if (hc < block_order(i0, n)) return i0 + hc;
  }
  return n;
}

}  // namespace matrix::detail::MATRIX_PATH
