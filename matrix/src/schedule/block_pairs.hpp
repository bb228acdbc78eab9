// Two blocks of pivots, [i0, i0 + KB) and [i0 + KB, i0 + 2 KB), as one
// tile pass over the other rows: each tile of their outer columns takes
// both blocks' pivots while it is in registers, so it is loaded and stored,
// and the matrix streamed, once per 2 KB pivots rather than once per KB.
// The blocks' own steps and panel sweeps stay those of one block, whose
// serial chains and triangles grow with the block (isa/table.hpp).
//
// Every element still takes its pivots one at a time in ascending order,
// c - f * p with the same f and p as the plain loop:
//   - the first block's rows: its own steps 1 and 2; the outer pass reads
//     them as they stand then, so its step 4, and the second block's
//     pivots on them, wait until the other rows are done;
//   - the second block's rows: the first block's pivots as other rows
//     (every column), then their own steps 1 and 2, and step 4 last;
//   - every other row: in the first block's columns, the forward sweep of
//     the first block, then (once the tiles are done) its finalise sweep
//     and the second block's pivots (its multipliers times the second
//     block's rows there); in the second block's columns, the first
//     block's pivots (its multipliers times the first block's rows there)
//     before the second block's forward sweep, and its finalise sweep at
//     the end; in every other column, the tiles over both blocks' pivots.
// The pivot rows' parts that the other rows read stay in the matrix as
// their own pivots left them until those rows are done, so the pair keeps
// no copy of them across the tile pass: between sweeps, the packed rows'
// room holds them.
#pragma once

#include "kernels/panel_sweeps.hpp"
#include "kernels/panel_transpose.hpp"
#include "kernels/pivot_strips.hpp"
#include "kernels/tiny_products.hpp"
#include "kernels/vector.hpp"
#include "schedule/pivot_block.hpp"
#include "schedule/row_chunks.hpp"
#include "schedule/row_update.hpp"
#include "schedule/scratch.hpp"

namespace matrix::detail::MATRIX_PATH {

// x[k] -= f[t] * b[t * KB + k] for t ascending, every k of a block, across
// the panel's rows (x and f packed as the panel, KB pivots each).
inline void rect_panel(double* x, const double* f, const double* b) {
  for (long k0 = 0; k0 < KB; k0 += KR) {
    vec acc[KR][G];
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[j][g] = load(x + (k0 + j) * MP + g * W);
    }
    for (long t = 0; t < KB; ++t) {
      vec fv[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) fv[g] = load(f + t * MP + g * W);
#pragma GCC unroll 16
      for (int j = 0; j < KR; ++j) {
        const double pk = b[t * KB + k0 + j];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) acc[j][g] = acc[j][g] - fv[g] * pk;
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) store(x + (k0 + j) * MP + g * W, acc[j][g]);
    }
  }
}
static_assert(KB % KR == 0, "a block's columns are whole blocks of the panel sweeps");

// Columns [col, col + KB) of rows[0..KB) into to (row t at t * KB).
inline void copy_block_columns(double* const* rows, long col, double* to) {
  for (long t = 0; t < KB; ++t) {
    for (long k = 0; k < KB; k += W) store(to + t * KB + k, load(rows[t] + col + k));
  }
}

inline void copy_block(const double* from, double* to) {
  for (long k = 0; k < KB * KB; k += W) store(to + k, load(from + k));
}

// A pivot count the compiler cannot see as a constant: the panel
// transposes' tails for counts that are not whole vectors never run here,
// and with the count known GCC warns of them all the same.
inline int opaque_count(long count) {
  int c = static_cast<int>(count);
  asm("" : "+r"(c));
  return c;
}

// The rows of a pair's row set in chunks of MR: a list of rows, or every
// row but the pair's pivot rows.
struct pair_rows {
  double* const* list;  // null: the rows other than [i0, i0 + PB) of m
  double** m;
  int i0, count;

  long chunks() const { return (count + MR - 1) / MR; }
  int chunk(long c, double** out) const {
    int real = 0;
    for (long j = c * MR; j < (c + 1) * MR && j < count; ++j) {
      out[real++] = list != nullptr ? list[j] : m[j < i0 ? j : j + PB];
    }
    return real;
  }
};

// The bounds of the skipping for the pivot rows in s.pivot[0..KB), where
// the rows go a column sweep at a time.
inline void bound_block(int n, scratch& s) {
  s.bounds.pivot = s.pivot;
  s.bounds.panel = s.panel;
  s.bounds.packed = nullptr;
  s.bounds.tile_col = s.tile_col;
  s.bounds.tile_width = s.tile_width;
  s.bounds.tiles = &s.tiles;
  bound_pivot_rows(static_cast<int>(KB), n, s.bounds);
}

// Both blocks' multipliers (pa, and pb = pa + KB * MP) in and out of the
// rows' panel columns, a block at a time: where the chunk is whole and as
// tall as the panel, the stash is a plain copy whose layout only the same
// columns and count undo, and where the blocks go by themselves each one's
// sweeps read its own columns alone.
inline void stash_pair(const double* pa, int ia, double* const* rows, int real) {
  const int kc = opaque_count(KB);
  stash_panel(pa, ia, kc, rows, real);
  stash_panel(pa + KB * MP, ia + kc, kc, rows, real);
}

inline void unstash_pair(double* const* rows, int real, int ia, double* pa) {
  const int kc = opaque_count(KB);
  unstash_panel(rows, real, ia, kc, pa);
  unstash_panel(rows, real, ia + kc, kc, pa + KB * MP);
}

// The pivot rows s.pivot[0..KB) (bounds made) over the columns outside
// [xlo, xhi) of the rows, whose multipliers wait in their columns [lo, lo +
// KB), a column sweep at a time.
inline void block_sweeps(int lo, long xlo, long xhi, int n, const pair_rows& rows, scratch& s) {
  double* r[MP];
  s.ahead_rows = 0;
  for (long c0 = 0; c0 < n; c0 += panel_columns) {
    const long c1 = c0 + panel_columns < n ? c0 + panel_columns : n;
    pack_tiles(static_cast<int>(KB), xlo, xhi, c0, c1, s);
    if (s.tiles == 0) continue;
    s.sweep_lo = pivot_lo(c0, c1, s.bounds);
    for (long c = 0; c < rows.chunks(); ++c) {
      const int real = rows.chunk(c, r);
      unstash_panel(r, real, lo, opaque_count(KB), s.panel);
      update_outside(r, real, static_cast<int>(KB), s);
    }
  }
}

// The block of pivot rows `pivot` (own columns [lo, lo + KB), standing as
// their own pivots left them) applied to the rows, every column: step 3 of
// one block on a set of rows. The rows' multipliers wait in their panel
// columns between the passes, the pivot rows' own columns in the packed
// rows' room.
inline void apply_block_to(double* const* pivot, int lo, int n, const pair_rows& rows, scratch& s) {
  double* r[MP];
  const int kc = opaque_count(KB);
  copy_block_columns(pivot, lo, s.packed);
  for (long c = 0; c < rows.chunks(); ++c) {
    const int real = rows.chunk(c, r);
    gather_panel(r, real, lo, kc, s.panel);
    forward_panel(s.panel, s.packed, kc);
    stash_panel(s.panel, lo, kc, r, real);
  }
  for (long t = 0; t < KB; ++t) s.pivot[t] = pivot[t];
  bound_block(n, s);
  block_sweeps(lo, lo, lo + KB, n, rows, s);
  copy_block_columns(pivot, lo, s.packed);
  for (long c = 0; c < rows.chunks(); ++c) {
    const int real = rows.chunk(c, r);
    unstash_panel(r, real, lo, kc, s.panel);
    finalise_panel(s.panel, s.packed, kc);
    scatter_panel(s.panel, lo, kc, r, real);
  }
}

// The plain tile update over both blocks' packed rows, where every product
// is normal or zero; a row's panel columns of the next chunk asked for
// before each of the first tiles.
inline void pair_tiles(double* const* rows, int real, scratch& s) {
  double* c[MR];
  for (long j = 0; j < s.tiles; ++j) {
    if (j < s.ahead_rows) prefetch_panel_columns(s.ahead + j, 1, s.ahead_lo, s.ahead_hi);
    const long col = s.tile_col[j];
    const long w = s.tile_width[j];
    const double* p = s.packed + j * PB * NR;
    if (w == NR) {
      for (int r = 0; r < MR; ++r) c[r] = r < real ? rows[r] + col : s.dummy;
      update_tile(static_cast<int>(PB), pair_panel(s), p, c);
      continue;
    }
    for (int r = 0; r < MR; ++r) {
      double* e = s.c_edge + r * NR;
      for (long q = 0; q < NR; ++q) e[q] = r < real && q < w ? rows[r][col + q] : 0.0;
      c[r] = e;
    }
    update_tile(static_cast<int>(PB), pair_panel(s), p, c);
    for (int r = 0; r < real; ++r) {
      for (long q = 0; q < w; ++q) rows[r][col + q] = s.c_edge[r * NR + q];
    }
  }
  if (s.ahead_rows > s.tiles)
    prefetch_panel_columns(s.ahead + s.tiles, s.ahead_rows - static_cast<int>(s.tiles), s.ahead_lo, s.ahead_hi);
}

// A row operation on every row but the block of pivot rows from i.
template <class RowOp>
inline void walk_strips_beside(int i, int n, RowOp op) {
  walk_strips(0, i, op);
  walk_strips(i + KB, n, op);
}

// Whether a pair of blocks from i0 on pays: where the rows go by column
// sweeps and another row is left over (the orders it was timed at).
inline bool pair_fits(int i0, int n) {
  return pairs_of_blocks && i0 + PB < n && n - PB > panel_columns;
}

// The pair from i0 on, the first block's steps 1 and 2 done (every pivot
// usable, f its factors). Returns the second block's usable pivots; where
// it has an unusable one, the pair has become the first block done and the
// second one's steps 1 (which stopped there) and 2, and the caller
// finishes the second block as a block of its own.
inline int invert_pair(double** m, int n, int i0, block_factors& f, scratch& s) {
  const int ia = i0, ib = i0 + static_cast<int>(KB);
  const int kc = opaque_count(KB);
  const int pc = opaque_count(PB);
  double* first[KB];
  double* second[KB];
  for (long t = 0; t < KB; ++t) {
    first[t] = m[ia + t];
    second[t] = m[ib + t];
  }
  const pair_rows second_rows{second, m, i0, kc};
  const pair_rows first_rows{first, m, i0, kc};
  const pair_rows others{nullptr, m, i0, n - static_cast<int>(PB)};
  apply_block_to(first, ia, n, second_rows, s);
  const int hb = eliminate_block(m, ib, kc, f);
  if (hb < kc) {
    // The first block as a block of its own: the other rows, then its step
    // 4, which reads its own columns from f.block (the second block's
    // there, kept aside meanwhile).
    apply_block_to(first, ia, n, others, s);
    copy_block(f.block, s.packed);
    copy_block_columns(first, ia, f.block);
    apply_deferred_block(m, ia, kc, kc, f, nullptr);
    const deferred_op op{kc, f.lu, max_block_pivots, m + ia};
    walk_strips_beside(ia, n, op);
    copy_block(s.packed, f.block);
    return hb;
  }
  {
    const eliminate_op op{kc, f.lu, max_block_pivots, f.recip, m + ib};
    walk_strips_beside(ib, n, op);
  }
  // The other rows' multipliers of both blocks, the first block's own
  // columns and its rows' part in the second block's columns beside f.
  double* const first_own = s.packed;
  double* const across = s.packed + KB * KB;
  copy_block_columns(first, ia, first_own);
  copy_block_columns(first, ib, across);
  double* r[MP];
  double* const pa = pair_panel(s);
  double* const pb = pa + KB * MP;
  unsigned f_lo = exponent_field;
  for (long c = 0; c < others.chunks(); ++c) {
    const int real = others.chunk(c, r);
    gather_panel(r, real, ia, kc, pa);
    forward_panel(pa, first_own, kc);
    gather_panel(r, real, ib, kc, pb);
    rect_panel(pb, pa, across);
    forward_panel(pb, f.block, kc);
    const unsigned e = smallest_nonzero_exponent(pa, PB * MP);
    if (e < f_lo) f_lo = e;
    stash_pair(pa, ia, r, real);
  }
  // Their outer columns. Where every product of the pair is normal (or
  // zero), the plain tile takes both blocks at once; else each block goes
  // by itself with the skipping's bounds, as a block alone would.
  for (long t = 0; t < KB; ++t) {
    s.pivot[t] = first[t];
    s.pivot[KB + t] = second[t];
  }
  const unsigned first_lo = rows_lo(first, KB, n), second_lo = rows_lo(second, KB, n);
  const unsigned p_lo = first_lo < second_lo ? first_lo : second_lo;
  if (f_lo + p_lo >= normal_product_exponents) {
    // update_packed then takes the plain tile throughout, whose bounds
    // arrays, made for one block, it never reaches.
    s.bounds.f_lo = f_lo;
    s.sweep_lo = p_lo;
    double* ahead[MP];
    for (long c0 = 0; c0 < n; c0 += pair_columns) {
      const long c1 = c0 + pair_columns < n ? c0 + pair_columns : n;
      pack_tiles(static_cast<int>(PB), ia, ia + PB, c0, c1, s);
      if (s.tiles == 0) continue;
      int real = others.chunk(0, r);
      for (long c = 0; c < others.chunks(); ++c) {
        s.ahead_rows = c + 1 < others.chunks() ? others.chunk(c + 1, ahead) : 0;
        for (int k = 0; k < s.ahead_rows; ++k) s.ahead[k] = ahead[k];
        s.ahead_lo = ia;
        s.ahead_hi = ia + static_cast<int>(PB);
        unstash_pair(r, real, ia, pa);
        pair_tiles(r, real, s);
        for (int k = 0; k < s.ahead_rows; ++k) r[k] = ahead[k];
        real = s.ahead_rows;
      }
    }
    s.ahead_rows = 0;
  } else {
    bound_block(n, s);
    block_sweeps(ia, ia, ia + PB, n, others, s);
    for (long t = 0; t < KB; ++t) s.pivot[t] = second[t];
    bound_block(n, s);
    block_sweeps(ib, ia, ia + PB, n, others, s);
  }
  // Their panel columns, the second block's rows' part in the first
  // block's columns beside f.
  double* const back = s.packed + KB * KB;
  copy_block_columns(first, ia, first_own);
  copy_block_columns(second, ia, back);
  for (long c = 0; c < others.chunks(); ++c) {
    const int real = others.chunk(c, r);
    unstash_pair(r, real, ia, pa);
    finalise_panel(pa, first_own, kc);
    rect_panel(pa, pb, back);
    finalise_panel(pb, f.block, kc);
    scatter_panel(pa, ia, pc, r, real);
  }
  // The first block's rows: its later pivots (its step 4, which reads its
  // own columns from f.block), then the second block's.
  copy_block(f.block, s.packed + 2 * KB * KB);
  copy_block(first_own, f.block);
  apply_deferred_block(m, ia, kc, kc, f, nullptr);
  {
    const deferred_op op{kc, f.lu, max_block_pivots, m + ia};
    walk_strips_beside(ia, n, op);
  }
  copy_block(s.packed + 2 * KB * KB, f.block);
  apply_block_to(second, ib, n, first_rows, s);
  // The second block's step 4.
  apply_deferred_block(m, ib, kc, kc, f, nullptr);
  {
    const deferred_op op{kc, f.lu, max_block_pivots, m + ib};
    walk_strips_beside(ib, n, op);
  }
  return kc;
}

}  // namespace matrix::detail::MATRIX_PATH
