// Step 3 of a block: the block's pivots applied to every other row, chunk
// by chunk, in one pass or a column sweep at a time.
#pragma once

#include "isa/path_functions.hpp"
#include "kernels/panel_sweeps.hpp"
#include "kernels/panel_transpose.hpp"
#include "kernels/tile_update.hpp"
#include "kernels/tiny_products.hpp"
#include "kernels/vector.hpp"
#include "schedule/row_chunks.hpp"
#include "schedule/scratch.hpp"

namespace matrix::detail::MATRIX_PATH {

// The pivot rows s.pivot[0..kc) over the columns [begin, end) outside
// [xlo, xhi), copied into tiles of NR columns, each tile's kc rows
// contiguous, the last tile of each side padded with zeros.
inline void pack_tiles(int kc, long xlo, long xhi, long begin, long end, scratch& s) {
  s.tiles = 0;
  auto pack = [&](long from, long to) {
    for (long col = from; col < to; col += NR) {
      const long w = to - col < NR ? to - col : NR;
      double* d = s.packed + s.tiles * kc * NR;
      for (int t = 0; t < kc; ++t) {
        const double* x = s.pivot[t] + col;
        double* y = d + t * NR;
        if (w == NR) {
#pragma GCC unroll 16
          for (long q = 0; q < NV; ++q) store(y + q * W, load(x + q * W));
        } else {
          for (long q = 0; q < NR; ++q) y[q] = q < w ? x[q] : 0.0;
        }
      }
      s.tile_col[s.tiles] = col;
      s.tile_width[s.tiles] = w;
      ++s.tiles;
    }
  };
  if (begin < xlo) pack(begin, end < xlo ? end : xlo);
  if (end > xhi) pack(begin > xhi ? begin : xhi, end);
}

// The pivot rows [lo, hi) over the columns [begin, end) outside their own.
inline void pack_pivot_rows(int lo, int hi, long begin, long end, scratch& s) {
  pack_tiles(hi - lo, lo, hi, begin, end, s);
  s.sweep_lo = pivot_lo(begin, end, s.bounds);
}

// The tile update of the packed columns of a chunk of MR rows (the first
// `real` of them present), with the packed multipliers in s.panel. Where
// the bounds of the whole sweep show every product normal, no tile needs
// the skipping's closer look.
//
// While it runs, the next sweep item's rows are asked for: their panel
// columns and their first tiles (those that no tile before them asks
// for), ahead_rows_per_tile rows before each of the first tiles. At large
// orders each of those rows is a page of its own, and the request waits
// for its page walk: with 4 KiB pages at n = 4000 (AMD EPYC Zen 4 KVM
// guest, perf -e cpu-clock) the panel columns' prefetches held 10 to 15 %
// of the tile pass's samples, and 4 % with the matrix in 2 MiB pages,
// whose calls took some 0.92 of the time (best of 6 in each of two
// processes). Four rows a tile let those walks overlap (9 % then).
// The old and new libraries in one process, one core, bits equal, medians
// of ratios: the first tiles asked for took 0.90, 0.955, 0.985 and 1.00 of
// the panel columns alone's time at 4000, 2000, 1000 and 256 (5, 9, 31
// and 301 ratios); four rows a tile rather than one 0.95 and 0.975 at 4000
// (7 and 5), 0.94 at 2000 (9), 0.985 at 1000 (31), 0.99 at 256 (201), and
// 0.93 at 4000 and 1.00 at 2000 on the benchmark matrix (3 and 7). Tiles
// asked for eight ahead rather than four: 1.025 at 4000, 0.965 at 2000,
// 1.01 at 1000 (not kept).
inline constexpr long ahead_rows_per_tile = 4;

inline void update_packed(double* const* rows, int real, int kc, scratch& s) {
  const bool plain = products_all_normal(s.bounds, s.sweep_lo);
  double* c[MR];
  for (long j = 0; j < s.tiles; ++j) {
    // The next sweep item's rows, a few before each of the first tiles:
    // asked for all at once, their misses and the tiles' own filled the
    // miss buffers and the requests waited there (at n = 2000, some 4 % of
    // the inversion's samples, perf on the Zen 3 guest).
    for (long a = j * ahead_rows_per_tile; a < (j + 1) * ahead_rows_per_tile && a < s.ahead_rows; ++a) {
      prefetch_panel_columns(s.ahead + a, 1, s.ahead_lo, s.ahead_hi);
      if (s.ahead_col >= 0) prefetch_first_tiles(s.ahead[a] + s.ahead_col);
    }
    const long col = s.tile_col[j];
    const long w = s.tile_width[j];
    const double* p = s.packed + j * kc * NR;
    if (w == NR) {
      for (int r = 0; r < MR; ++r) c[r] = r < real ? rows[r] + col : s.dummy;
      if (plain) {
        update_tile(kc, s.panel, p, c);
      } else {
        update_tile_in_runs(rows, real, kc, col, NR, p, c, s.bounds);
      }
      continue;
    }
    // The ragged tile runs on copies, so the kernel never reads or writes
    // past the columns it owns.
    for (int r = 0; r < MR; ++r) {
      double* e = s.c_edge + r * NR;
      for (long q = 0; q < NR; ++q) e[q] = r < real && q < w ? rows[r][col + q] : 0.0;
      c[r] = e;
    }
    if (plain) {
      update_tile(kc, s.panel, p, c);
    } else {
      update_tile_in_runs(rows, real, kc, col, w, p, c, s.bounds);
    }
    for (int r = 0; r < real; ++r) {
      for (long q = 0; q < w; ++q) rows[r][col + q] = s.c_edge[r * NR + q];
    }
  }
  const long asked = s.tiles * ahead_rows_per_tile;
  if (s.ahead_rows > asked)
    prefetch_panel_columns(s.ahead + asked, s.ahead_rows - static_cast<int>(asked), s.ahead_lo, s.ahead_hi);
}

// The tile updates of the packed columns, with the chunk's multipliers in
// s.panel.
inline void update_outside(double* const* rows, int real, int kc, scratch& s) {
  s.bounds.f_lo = smallest_nonzero_exponent(s.panel, kc * MP);  // absent rows hold zeros, which bound nothing
  s.bounds.f_ready = false;
  s.bounds.runs_g0 = -1;
  update_packed(rows, real, kc, s);
}

// Pivots [lo, hi) (whose rows are in s.pivot) applied to the rows other than
// theirs; rows [hi, n) are all untouched so far. Every row is independent
// of the others here. Where the pivot rows are short, one pass does all of
// a chunk's work. Wide matrices' pivot rows are too long to stay in cache
// while every chunk walks them, so there the tile updates go a column
// sweep at a time, and the multipliers wait in the rows' own panel columns
// in between: the multipliers pass makes a chunk's multipliers, the sweep
// items update it a sweep at a time, the panel-columns pass rebuilds its
// panel columns. Only the sweep
// items of one chunk are independent of each other, and so may be shared
// with threads that do not own it.
inline bool rows_by_sweeps(int lo, int hi, int n) {
  return n - (hi - lo) > panel_columns;
}

// The first column of sweep `sweep`'s tiles: the block's own columns
// [lo, hi) are left out.
inline long first_tile_column(int lo, int hi, int n, long sweep) {
  const long c0 = sweep * panel_columns;
  const long c1 = c0 + panel_columns < n ? c0 + panel_columns : n;
  if (c0 < lo || c0 >= hi) return c0;
  return hi < c1 ? hi : -1;
}

// With `packed`, s holds the block's pivot rows packed already, from an
// earlier pass of this thread over other chunks.
inline void apply_pivots_pass(double** m, int lo, int hi, int n, row_pass pass, int first, int stride, chunk_window w,
                              scratch& s, bool packed = false) {
  const int kc = hi - lo;
  s.ahead_rows = 0;
  if (!rows_by_sweeps(lo, hi, n)) {
    if (!packed) pack_pivot_rows(lo, hi, 0, n, s);
    for_each_chunk(m, lo, hi, n, first, stride, w, [&](double* const* rows, int real) {
      gather_panel(rows, real, lo, kc, s.panel);
      forward_panel(s.panel, s.block, kc);
      update_outside(rows, real, kc, s);
      finalise_panel(s.panel, s.block, kc);
      scatter_panel(s.panel, lo, kc, rows, real);
    });
  } else if (pass == row_pass::multipliers) {
    s.packed_sweep = -1;
    for_each_chunk(m, lo, hi, n, first, stride, w, [&](double* const* rows, int real) {
      gather_panel(rows, real, lo, kc, s.panel);
      forward_panel(s.panel, s.block, kc);
      stash_panel(s.panel, lo, kc, rows, real);
    });
  } else {
    for_each_chunk(m, lo, hi, n, first, stride, w, [&](double* const* rows, int real) {
      unstash_panel(rows, real, lo, kc, s.panel);
      finalise_panel(s.panel, s.block, kc);
      scatter_panel(s.panel, lo, kc, rows, real);
    });
  }
}

// The sweep items of the chunks first, first + stride, ...: sweep-major, so
// that whoever takes a run of them packs each sweep's pivot rows once.
inline long sweep_items(int lo, int hi, int n, int first, int stride, chunk_window w) {
  const long sweeps = (n + panel_columns - 1) / panel_columns;
  return sweeps * owned_chunks(lo, hi, n, first, stride, w);
}

// Sweep item `item` of those chunks, once the multipliers pass is done on
// its chunk and by this thread (on whichever chunks); the rows of item
// `next` (if not negative), due next on this thread, are asked for
// meanwhile.
inline void apply_sweep_item(double** m, int lo, int hi, int n, int first, int stride, chunk_window w, long item,
                             long next, scratch& s) {
  const int kc = hi - lo;
  const long owned = owned_chunks(lo, hi, n, first, stride, w);
  double* rows[MR];
  s.ahead_rows = next >= 0 ? chunk_rows(m, lo, hi, n, first + stride * (next % owned), s.ahead, w) : 0;
  s.ahead_lo = lo;
  s.ahead_hi = hi;
  s.ahead_col = next >= 0 ? first_tile_column(lo, hi, n, next / owned) : -1;
  const long sweep = item / owned;
  if (sweep != s.packed_sweep) {
    const long c0 = sweep * panel_columns;
    pack_pivot_rows(lo, hi, c0, c0 + panel_columns < n ? c0 + panel_columns : n, s);
    s.packed_sweep = sweep;
  }
  if (s.tiles == 0) {
    prefetch_panel_columns(s.ahead, s.ahead_rows, lo, hi);
    return;
  }
  const int real = chunk_rows(m, lo, hi, n, first + stride * (item % owned), rows, w);
  unstash_panel(rows, real, lo, kc, s.panel);
  update_outside(rows, real, kc, s);
}
}  // namespace matrix::detail::MATRIX_PATH
