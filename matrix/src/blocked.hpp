// The blocked Gauss-Jordan inversion, compiled once per instruction set.
// Included after kernel.hpp, inside the path's namespace.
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

inline constexpr long KB = shape.block_pivots;
// Widest column range the tile updates take in one sweep of the rows: the
// block's pivot rows over that range are packed once, tile by tile, and stay
// in the second-level cache while every row chunk streams its tiles over
// them, so the tile update never meets the matrix's stride (at power-of-two
// strides, 64 pivot rows read in place fight over a few cache sets).
inline constexpr long panel_columns = shape.sweep_columns;
static_assert(panel_columns % NR == 0, "a sweep is whole tiles");
// A sweep's tiles: the columns either side of the block's own may each end
// in a ragged one.
inline constexpr long max_tiles = panel_columns / NR + 2;

// The subnormal skipping: see there.
#include "tiny_products.hpp"

// The block's pivot rows' multipliers, reciprocals and finished own columns
// (block_factors, in paths.hpp) are shared by every thread that works on the
// block; the rest is each thread's own. Both live on the stack, whatever the
// order.
static_assert(KB <= max_block_pivots, "block_factors holds a block");
struct scratch {
  alignas(64) double packed[max_tiles * KB * NR];  // a sweep's pivot rows: [tile][pivot][column]
  alignas(64) double panel[KB * MP];               // a chunk's panel columns, transposed: [k][row]
  alignas(64) double c_edge[MR * NR];
  alignas(64) double dummy[NR];  // target of the absent rows of a ragged chunk
  long tile_col[max_tiles];      // first column of each packed tile
  long tile_width[max_tiles];
  long tiles;
  exponent_range sweep_bounds;  // of the packed pivot rows, for the skipping
  long packed_sweep;            // the column sweep they are of
  const double* pivot[KB];
  const double* block;  // the block's finished own columns, in its block_factors
  tiny_bounds bounds;   // its pointers set to pivot and panel
};

// Row operations of the plain loop on the block's own columns: pivot rows
// only need these for b columns, so they are done one row at a time, on a
// copy y of the row's block columns padded with zeros to KB, a vector at a
// time. The finished rows wait in f.block (row t at t * KB), which is also
// the panel sweeps' packed copy of them.
static_assert(KB % W == 0, "a block's columns are whole vectors");

// Pivot t (index into the block) applied to y: y[t] cleared, then y -= f *
// p_t over every column; returns the multiplier f, y[t] as it stood. The
// padding only ever meets the padding.
inline double apply_pivot_inside(double* y, const double* pt, int t) {
  const double f = y[t];
  const long qt = t / W;
  const ivec lane = ivec{} + (t % W);
  ivec index;
  for (int l = 0; l < W; ++l) index[l] = l;
#pragma GCC unroll 32
  for (long q = 0; q < KB / W; ++q) {
    vec v = load(y + q * W);
    if (q == qt) v = (vec)((ivec)v & (index != lane));  // +0.0 in lane t
    store(y + q * W, v - f * load(pt + q * W));
  }
  return f;
}

// Brings the block's pivot rows, within the block's columns [i0, i0 + b),
// to the state their own pivots leave them in, recording their multipliers
// in f.lu (below the diagonal) and the reciprocal pivots, and leaving the
// finished rows in f.block as well. Stops at an unusable pivot, leaving its
// row as it was; returns the usable count.
inline int eliminate_block(double* const* m, int i0, int b, block_factors& f) {
  alignas(64) double y[KB];
  for (int a = 0; a < b; ++a) {
    double* row = m[i0 + a] + i0;
    for (int k = 0; k < KB; ++k) y[k] = k < b ? row[k] : 0.0;
    for (int t = 0; t < a; ++t) f.lu[a * max_block_pivots + t] = apply_pivot_inside(y, f.block + t * KB, t);
    const double p = y[a];
    if (!(__builtin_fabs(p) > pivot_threshold)) return a;  // a NaN pivot is refused too
    const double r = 1.0 / p;
    f.recip[a] = r;
    y[a] = 1.0;
    double* done = f.block + a * KB;
#pragma GCC unroll 32
    for (long q = 0; q < KB / W; ++q) store(done + q * W, r * load(y + q * W));
    for (int k = 0; k < b; ++k) row[k] = done[k];
  }
  return b;
}

// The later pivots of the block applied to its pivot rows within the
// block's columns, ascending, recording their multipliers in f.lu (above
// the diagonal). The later rows are read from f.block, still as
// eliminate_block left them.
inline void defer_block(double* const* m, int i0, int b, int hc, block_factors& f) {
  alignas(64) double y[KB];
  for (int a = 0; a + 1 < hc; ++a) {
    __builtin_memcpy(y, f.block + a * KB, sizeof y);
    for (int t = a + 1; t < hc; ++t) f.lu[a * max_block_pivots + t] = apply_pivot_inside(y, f.block + t * KB, t);
    double* row = m[i0 + a] + i0;
    for (int k = 0; k < b; ++k) row[k] = y[k];
  }
}

// The pivot rows [lo, hi) over the columns [begin, end) outside their own,
// copied into tiles of NR columns, each tile's kc rows contiguous, the last
// tile of each side padded with zeros.
inline void pack_pivot_rows(int lo, int hi, long begin, long end, scratch& s) {
  const int kc = hi - lo;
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
  if (begin < lo) pack(begin, end < lo ? end : lo);
  if (end > hi) pack(begin > hi ? begin : hi, end);
  s.sweep_bounds = pivot_range(begin, end, s.bounds);
}

// The tile update of the packed columns of a chunk of MR rows (the first
// `real` of them present), with the packed multipliers in s.panel. Where
// the bounds of the whole sweep show every product normal, no tile needs
// the skipping's closer look.
inline void update_packed(double* const* rows, int real, int kc, scratch& s) {
  const bool plain = products_all_normal(s.bounds, s.sweep_bounds);
  double* c[MR];
  for (long j = 0; j < s.tiles; ++j) {
    const long col = s.tile_col[j];
    const long w = s.tile_width[j];
    const double* p = s.packed + j * kc * NR;
    if (w == NR) {
      for (int r = 0; r < MR; ++r) c[r] = r < real ? rows[r] + col : s.dummy;
      if (plain) {
        update_tile(kc, s.panel, p, c);
      } else {
        update_tile_safely(rows, real, kc, col, NR, p, c, s.bounds);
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
      update_tile_safely(rows, real, kc, col, w, p, c, s.bounds);
    }
    for (int r = 0; r < real; ++r) {
      for (long q = 0; q < w; ++q) rows[r][col + q] = s.c_edge[r * NR + q];
    }
  }
}

// The panel sweeps, across the chunk's rows at once (panel[k] holds column
// lo + k of every row, G vectors), in blocks of KR columns held in
// registers, reading the pivot rows' panel columns from their packed copy
// b (b[t * KB + k] is column lo + k of pivot row t).
inline constexpr long G = MP / W;
inline constexpr long KR = (W == 8 ? 16 : 8) / G > 0 ? (W == 8 ? 16 : 8) / G : 1;

// Forward: column k gets x -= f_t * p_t[k] for every pivot t < k, in order,
// with f_t the finished column t. Afterwards panel[t] holds every row's
// multiplier for pivot lo + t.
inline void forward_panel(double* panel, const double* b, int kc) {
  int k0 = 0;
  for (; k0 + KR <= kc; k0 += KR) {
    vec acc[KR][G];
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[j][g] = load(panel + (k0 + j) * MP + g * W);
    }
    for (int t = 0; t < k0; ++t) {
      vec f[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) f[g] = load(panel + t * MP + g * W);
      const double* pt = b + t * KB + k0;
#pragma GCC unroll 16
      for (int j = 0; j < KR; ++j) {
        const double pk = pt[j];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) acc[j][g] = acc[j][g] - f[g] * pk;
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
      const double* pt = b + (k0 + j) * KB + k0;
#pragma GCC unroll 16
      for (int l = j + 1; l < KR; ++l) {
        const double pk = pt[l];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) acc[l][g] = acc[l][g] - acc[j][g] * pk;
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) store(panel + (k0 + j) * MP + g * W, acc[j][g]);
    }
  }
  // The last, narrower block.
  for (int t = 0; t < kc; ++t) {
    const double* pt = b + t * KB;
    for (int k = t + 1 > k0 ? t + 1 : k0; k < kc; ++k) {
      for (int g = 0; g < G; ++g) {
        double* y = panel + k * MP + g * W;
        store(y, load(y) - load(panel + t * MP + g * W) * pt[k]);
      }
    }
  }
}

// Finalise: column k becomes 0 - f_k * p_k[k], then gets x -= f_t * p_t[k]
// for t > k in order, which is what clearing it at its own pivot leaves.
// Blocks go left to right, so the multipliers they read are still there.
inline void finalise_panel(double* panel, const double* b, int kc) {
  int k0 = 0;
  for (; k0 + KR <= kc; k0 += KR) {
    vec v[KR][G];
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
      const double* pt = b + (k0 + j) * KB + k0;
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const vec f = load(panel + (k0 + j) * MP + g * W);
        v[j][g] = vec{} - f * pt[j];
#pragma GCC unroll 16
        for (int l = 0; l < j; ++l) v[l][g] = v[l][g] - f * pt[l];
      }
    }
    for (int t = k0 + static_cast<int>(KR); t < kc; ++t) {
      const double* pt = b + t * KB + k0;
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const vec f = load(panel + t * MP + g * W);
#pragma GCC unroll 16
        for (int j = 0; j < KR; ++j) v[j][g] = v[j][g] - f * pt[j];
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) store(panel + (k0 + j) * MP + g * W, v[j][g]);
    }
  }
  for (int k = k0; k < kc; ++k) {
    for (int g = 0; g < G; ++g) {
      vec v = vec{} - load(panel + k * MP + g * W) * b[k * KB + k];
      for (int t = k + 1; t < kc; ++t) v = v - load(panel + t * MP + g * W) * b[t * KB + k];
      store(panel + k * MP + g * W, v);
    }
  }
}

// x[0..W) as a W x W block, transposed in registers: each step swaps the
// off-diagonal quarters of the blocks of 2d lanes. A template over the
// vector type only so that the branches for other widths are discarded.
template <class V>
inline void transpose(V* x) {
  constexpr long lanes = sizeof(V) / sizeof(double);
  if constexpr (lanes == 8) {
    for (int i = 0; i < 8; i += 2) {
      const V a = x[i], b = x[i + 1];
      x[i] = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
      x[i + 1] = __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (int q = 0; q < 4; ++q) {
      const int i = (q & 1) + (q >> 1) * 4;
      const V a = x[i], b = x[i + 2];
      x[i] = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
      x[i + 2] = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
      const V a = x[i], b = x[i + 4];
      x[i] = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
      x[i + 4] = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    }
  } else if constexpr (lanes == 4) {
    for (int i = 0; i < 4; i += 2) {
      const V a = x[i], b = x[i + 1];
      x[i] = __builtin_shufflevector(a, b, 0, 4, 2, 6);
      x[i + 1] = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    }
    for (int i = 0; i < 2; ++i) {
      const V a = x[i], b = x[i + 2];
      x[i] = __builtin_shufflevector(a, b, 0, 1, 4, 5);
      x[i + 2] = __builtin_shufflevector(a, b, 2, 3, 6, 7);
    }
  } else {
    static_assert(lanes == 2, "a transpose for this vector width");
    const V a = x[0], b = x[1];
    x[0] = __builtin_shufflevector(a, b, 0, 2);
    x[1] = __builtin_shufflevector(a, b, 1, 3);
  }
}

// Pivots [lo, hi) (whose rows are in s.pivot) applied to up to MR rows:
// their panel columns, transposed a W x W block at a time, the absent rows
// and the padding as zeros.
inline void gather_panel(double* const* rows, int real, int lo, int kc, double* panel) {
  for (int r0 = 0; r0 < MP; r0 += static_cast<int>(W)) {
    int k = 0;
    for (; k + W <= kc; k += static_cast<int>(W)) {
      vec x[W];
#pragma GCC unroll 8
      for (int i = 0; i < W; ++i) x[i] = r0 + i < real ? load(rows[r0 + i] + lo + k) : vec{};
      transpose(x);
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) store(panel + (k + j) * MP + r0, x[j]);
    }
    for (; k < kc; ++k) {
      for (int i = 0; i < W; ++i) panel[k * MP + r0 + i] = r0 + i < real ? rows[r0 + i][lo + k] : 0.0;
    }
  }
}

inline void scatter_panel(const double* panel, int lo, int kc, double* const* rows, int real) {
  for (int r0 = 0; r0 < real; r0 += static_cast<int>(W)) {
    int k = 0;
    for (; k + W <= kc; k += static_cast<int>(W)) {
      vec x[W];
#pragma GCC unroll 8
      for (int j = 0; j < W; ++j) x[j] = load(panel + (k + j) * MP + r0);
      transpose(x);
#pragma GCC unroll 8
      for (int i = 0; i < W; ++i) {
        if (r0 + i < real) store(rows[r0 + i] + lo + k, x[i]);
      }
    }
    for (; k < kc; ++k) {
      for (int i = 0; i < W && r0 + i < real; ++i) rows[r0 + i][lo + k] = panel[k * MP + r0 + i];
    }
  }
}

// In line: a variable-length __builtin_memcpy becomes a library call.
inline void copy_doubles(const double* from, double* to, long count) {
  long k = 0;
  for (; k + W <= count; k += W) store(to + k, load(from + k));
  for (; k < count; ++k) to[k] = from[k];
}

// Between the sweeps of a wide matrix, a whole chunk's multipliers wait in
// its rows' panel columns as the packed panel itself, cut into MR pieces of
// kc, so that each sweep takes them back with straight copies rather than
// a transpose. A ragged chunk has fewer slots than the panel, and a panel
// padded past MR rows more elements than the slots: those are transposed
// instead.
inline void stash_panel(const double* panel, int lo, int kc, double* const* rows, int real) {
  if (real < MR || MP != MR) {
    scatter_panel(panel, lo, kc, rows, real);
    return;
  }
  for (long r = 0; r < MR; ++r) copy_doubles(panel + r * kc, rows[r] + lo, kc);
}

inline void unstash_panel(double* const* rows, int real, int lo, int kc, double* panel) {
  if (real < MR || MP != MR) {
    gather_panel(rows, real, lo, kc, panel);
    return;
  }
  for (long r = 0; r < MR; ++r) copy_doubles(rows[r] + lo, panel + r * kc, kc);
}

// The tile updates of the packed columns, with the chunk's multipliers in
// s.panel.
inline void update_outside(double* const* rows, int real, int kc, scratch& s) {
  exponent_accumulator f_all;
  f_all.add(s.panel, 0, kc * MP);  // absent rows hold zeros, which bound nothing
  s.bounds.f_all = f_all.range();
  s.bounds.f_ready = false;
  s.bounds.runs_g0 = -1;
  update_packed(rows, real, kc, s);
}

// The rows [0, lo) and [from, n) of m, counted in order, go in chunks of MR
// (the last one ragged). A thread owns the chunks first, first + stride, and
// so on.
inline int chunk_count(int lo, int from, int n) {
  return (n - (from - lo) + static_cast<int>(MR) - 1) / static_cast<int>(MR);
}

inline long owned_chunks(int lo, int from, int n, int first, int stride) {
  const int chunks = chunk_count(lo, from, n);
  return first < chunks ? (chunks - first + stride - 1) / stride : 0;
}

// The rows of chunk `chunk` into out; returns their count.
inline int chunk_rows(double** m, int lo, int from, int n, long chunk, double** out) {
  const int total = n - (from - lo);
  int count = 0;
  for (long j = chunk * MR; j < (chunk + 1) * MR && j < total; ++j) out[count++] = m[j < lo ? j : j + from - lo];
  return count;
}

// Every op starts by reading its rows' panel columns [lo, from), from far
// away in a large matrix: the next chunk's are asked for while op works on
// this one.
inline void prefetch_panel_columns(double* const* rows, int real, int lo, int from) {
  for (int r = 0; r < real; ++r) {
    const double* x = rows[r];
    for (int c = lo; c < from; c += 8) __builtin_prefetch(x + c, 1, 2);
    __builtin_prefetch(x + from - 1, 1, 2);
  }
}

// Calls op(rows, real) for the chunks first, first + stride, ...
template <class Op>
inline void for_each_chunk(double** m, int lo, int from, int n, int first, int stride, Op op) {
  const int chunks = chunk_count(lo, from, n);
  double* rows[2][MR];
  int cur = 0;
  long chunk = first;
  int count = chunk < chunks ? chunk_rows(m, lo, from, n, chunk, rows[0]) : 0;
  while (count > 0) {
    chunk += stride;
    const int next = chunk < chunks ? chunk_rows(m, lo, from, n, chunk, rows[cur ^ 1]) : 0;
    prefetch_panel_columns(rows[cur ^ 1], next, lo, from);
    op(rows[cur], count);
    cur ^= 1;
    count = next;
  }
}

// Pivots [lo, hi) (whose rows are in s.pivot) applied to the rows other than
// theirs; rows [hi, n) are all untouched so far. Every row is independent
// of the others here. Where the pivot rows are short, one pass does all of
// a chunk's work. Wide matrices' pivot rows are too long to stay in cache
// while every chunk walks them, so there the tile updates go a column
// sweep at a time, and the multipliers wait in the rows' own panel columns
// in between: pass 0 makes a chunk's multipliers, the sweep items update
// it a sweep at a time, pass 2 rebuilds its panel columns. Only the sweep
// items of one chunk are independent of each other, and so may be shared
// with threads that do not own it.
inline bool rows_by_sweeps(int lo, int hi, int n) {
  return n - (hi - lo) > panel_columns;
}

inline void apply_pivots_pass(double** m, int lo, int hi, int n, int pass, int first, int stride, scratch& s) {
  const int kc = hi - lo;
  if (!rows_by_sweeps(lo, hi, n)) {
    pack_pivot_rows(lo, hi, 0, n, s);
    for_each_chunk(m, lo, hi, n, first, stride, [&](double* const* rows, int real) {
      gather_panel(rows, real, lo, kc, s.panel);
      forward_panel(s.panel, s.block, kc);
      update_outside(rows, real, kc, s);
      finalise_panel(s.panel, s.block, kc);
      scatter_panel(s.panel, lo, kc, rows, real);
    });
  } else if (pass == 0) {
    s.packed_sweep = -1;
    for_each_chunk(m, lo, hi, n, first, stride, [&](double* const* rows, int real) {
      gather_panel(rows, real, lo, kc, s.panel);
      forward_panel(s.panel, s.block, kc);
      stash_panel(s.panel, lo, kc, rows, real);
    });
  } else {
    for_each_chunk(m, lo, hi, n, first, stride, [&](double* const* rows, int real) {
      unstash_panel(rows, real, lo, kc, s.panel);
      finalise_panel(s.panel, s.block, kc);
      scatter_panel(s.panel, lo, kc, rows, real);
    });
  }
}

// The sweep items of the chunks first, first + stride, ...: sweep-major, so
// that whoever takes a run of them packs each sweep's pivot rows once.
inline long sweep_items(int lo, int hi, int n, int first, int stride) {
  const long sweeps = (n + panel_columns - 1) / panel_columns;
  return sweeps * owned_chunks(lo, hi, n, first, stride);
}

// Sweep item `item` of those chunks, once pass 0 is done on its chunk and
// by this thread (on whichever chunks); the rows of item `next` (if not
// negative), due next on this thread, are asked for meanwhile.
inline void apply_sweep_item(double** m, int lo, int hi, int n, int first, int stride, long item, long next,
                             scratch& s) {
  const int kc = hi - lo;
  const long owned = owned_chunks(lo, hi, n, first, stride);
  double* rows[MR];
  if (next >= 0) {
    const int count = chunk_rows(m, lo, hi, n, first + stride * (next % owned), rows);
    prefetch_panel_columns(rows, count, lo, hi);
  }
  const long sweep = item / owned;
  if (sweep != s.packed_sweep) {
    const long c0 = sweep * panel_columns;
    pack_pivot_rows(lo, hi, c0, c0 + panel_columns < n ? c0 + panel_columns : n, s);
    s.packed_sweep = sweep;
  }
  if (s.tiles == 0) return;
  const int real = chunk_rows(m, lo, hi, n, first + stride * (item % owned), rows);
  unstash_panel(rows, real, lo, kc, s.panel);
  update_outside(rows, real, kc, s);
}

// The rest of the stated bound is for the frames around the scratch and the
// block's factors.
static_assert(sizeof(scratch) + sizeof(block_factors) + 4096 <= inversion_stack_bound,
              "the scratch fits the stated stack bound");
// A thread of the parallel inversion keeps the scratch in its own room.
static_assert(sizeof(scratch) <= sizeof(thread_scratch), "the scratch fits a thread's room for it");

// The steps of one block of pivots [i0, i0 + b), as phases that threads can
// share: the first and fourth are small and serial, the others split by
// columns or by rows without changing any element's operations.
inline int block_order(int i0, int n) {
  return n - i0 < KB ? n - i0 : static_cast<int>(KB);
}

// Step 1: returns the usable pivots hc.
inline int eliminate_block_phase(double** m, int n, int i0, block_factors& f) {
  return eliminate_block(m, i0, block_order(i0, n), f);
}

// Step 2 on the pivot rows' columns [c0, c1) (those of the block excepted).
inline void eliminate_strips_phase(double** m, int n, int i0, int hc, long c0, long c1, const block_factors& f) {
  const long i1 = i0 + block_order(i0, n);
  const eliminate_op op{hc, f.lu, max_block_pivots, f.recip, m + i0};
  if (c0 < i0) walk_strips(c0, c1 < i0 ? c1 : i0, op);
  if (c1 > i1) walk_strips(c0 > i1 ? c0 : i1, c1, op);
}

// Step 3 is pass 0, the sweep items (apply_sweep_item) and pass 2 where
// rows_by_sweeps(i0, i0 + hc, n), in that order for each chunk; pass 0 alone
// where not. The passes take the chunks first, first + stride, ... of MR of the n - hc rows
// other than the pivots'.
inline void update_rows_phase(double** m, int n, int i0, int hc, int pass, int first, int stride,
                              const block_factors& f, scratch& s) {
  if (pass == 0) {
    s.bounds.pivot = s.pivot;
    s.bounds.panel = s.panel;
    s.block = f.block;
    for (int t = 0; t < hc; ++t) s.pivot[t] = m[i0 + t];
    bound_pivot_rows(hc, n, s.bounds);
  }
  // An unusable pivot's row is untouched so far, like the rows after it.
  apply_pivots_pass(m, i0, i0 + hc, n, pass, first, stride, s);
}

// Step 4, within the block's columns.
inline void defer_block_phase(double** m, int n, int i0, int hc, block_factors& f) {
  defer_block(m, i0, block_order(i0, n), hc, f);
}

// Step 4 on the pivot rows' columns [c0, c1) (those of the block excepted).
inline void defer_strips_phase(double** m, int n, int i0, int hc, long c0, long c1, const block_factors& f) {
  const long i1 = i0 + block_order(i0, n);
  const defer_op op{hc, f.lu, max_block_pivots, m + i0};
  if (c0 < i0) walk_strips(c0, c1 < i0 ? c1 : i0, op);
  if (c1 > i1) walk_strips(c0 > i1 ? c0 : i1, c1, op);
}

inline int invert_blocked_matrix(double** m, int n) {
  scratch s;
  block_factors f;
  for (int i0 = 0; i0 < n; i0 += KB) {
    const int hc = eliminate_block_phase(m, n, i0, f);
    if (hc > 0) {
      eliminate_strips_phase(m, n, i0, hc, 0, n, f);
      update_rows_phase(m, n, i0, hc, 0, 0, 1, f, s);
      if (rows_by_sweeps(i0, i0 + hc, n)) {
        const long items = sweep_items(i0, i0 + hc, n, 0, 1);
        for (long item = 0; item < items; ++item) {
          apply_sweep_item(m, i0, i0 + hc, n, 0, 1, item, item + 1 < items ? item + 1 : -1, s);
        }
        update_rows_phase(m, n, i0, hc, 2, 0, 1, f, s);
      }
      defer_block_phase(m, n, i0, hc, f);
      defer_strips_phase(m, n, i0, hc, 0, n, f);
    }
    if (hc < block_order(i0, n)) return i0 + hc;
  }
  return n;
}

// The tile update alone, as the driver runs it on one block: one tile of
// MR x NR elements over a kc = KB pivot panel and its multipliers, all in
// the first-level cache, updated again and again in place. The operands are
// between 1/2 and 1, so every product is normal and the elements drift by
// at most KB per update, far from overflow. The tile's sum goes to a
// volatile so that no update can be dropped.
inline long long tile_kernel_in_cache(long long pivot_steps) {
  alignas(64) double pivots[KB * NR];
  alignas(64) double multipliers[KB * MP];
  alignas(64) double tile[MR * NR + prefetch_ahead + 8];  // room for the kernel's prefetch ahead
  double* c[MR];
  for (long t = 0; t < KB; ++t) {
    for (long q = 0; q < NR; ++q) pivots[t * NR + q] = 0.5 + 0.5 * static_cast<double>((t * 7 + q * 3) % 16) / 16.0;
    for (long r = 0; r < MP; ++r) multipliers[t * MP + r] = 0.5 + static_cast<double>((t + r * 5) % 8) / 16.0;
  }
  for (long r = 0; r < MR; ++r) {
    for (long q = 0; q < NR; ++q) tile[r * NR + q] = static_cast<double>(r + q);
    c[r] = tile + r * NR;
  }
  const long long updates = pivot_steps / KB > 0 ? pivot_steps / KB : 1;
  for (long long u = 0; u < updates; ++u) update_tile(static_cast<int>(KB), multipliers, pivots, c);
  double sum = 0.0;
  for (long i = 0; i < MR * NR; ++i) sum = sum + tile[i];
  volatile double sink = sum;
  (void)sink;
  return updates * KB * MR * NR;
}
