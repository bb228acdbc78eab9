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

// Skipping updates that cannot change anything.
//
// Subnormal products are common here (the benchmark matrix decays to
// 2^-999, and far from the diagonal f and p are both tiny), and on many
// CPUs a subnormal result costs a microcode assist per vector instruction.
// But a product of magnitude at most 2^-1016 leaves any c with |c| >=
// 2^-960, and any infinite or NaN c, exactly as it is: below |c| the
// doubles are at least 2^-1013 apart, so c - f * p rounds back to c. So for
// each tile the driver splits the pivots in three runs:
//   - leading pivots whose products are all that small, skipped when no
//     element of the tile is small: they would have been the identity;
//   - pivots whose products may be subnormal in some lanes, done by
//     update_tile_careful, which multiplies by zero where a lane's product
//     is that small and its c still large, and so only ever meets products
//     of at least 2^-1017, which are normal, elsewhere;
//   - the rest, whose products are all normal (or zero), by update_tile.
//
// Magnitudes are bounded by biased exponents e: a normal or subnormal x has
// |x| < 2^(e - 1022), so |f * p| rounds to at most 2^-1016 when e_f + e_p
// <= 1028; and nonzero normal f and p have |f * p| >= 2^-1022 when e_f +
// e_p >= 1024.
inline constexpr unsigned normal_product_exponents = 1024;
inline constexpr unsigned large_element_exponent = 63;  // 2^-960
inline constexpr long max_groups = 64;                  // column groups of pivot-row bounds

inline unsigned exponent_of(double x) {
  unsigned long long b;
  __builtin_memcpy(&b, &x, sizeof b);
  return static_cast<unsigned>(b >> 52) & 0x7FF;
}

// Largest and smallest exponent of a set of elements; zeros count for
// neither, as their products are exact zeros.
struct exponent_range {
  unsigned short hi = 0, lo = 0x7FF;
  void add(double x) {
    const unsigned e = exponent_of(x);
    if (e > hi) hi = static_cast<unsigned short>(e);
    if (e < lo && x != 0.0) lo = static_cast<unsigned short>(e);
  }
  void add(const exponent_range& o) {
    if (o.hi > hi) hi = o.hi;
    if (o.lo < lo) lo = o.lo;
  }
};

// All the scratch there is: it lives on the stack, whatever the order.
struct scratch {
  alignas(64) double packed[max_tiles * KB * NR];  // a sweep's pivot rows: [tile][pivot][column]
  alignas(64) double panel[KB * MR];               // a chunk's panel columns, transposed: [k][row]
  alignas(64) double c_edge[MR * NR];
  alignas(64) double dummy[NR];  // target of the absent rows of a ragged chunk
  long tile_col[max_tiles];      // first column of each packed tile
  long tile_width[max_tiles];
  long tiles;
  const double* pivot[KB];
  exponent_range f_exp[KB];               // per pivot: the chunk's multipliers
  exponent_range p_exp[max_groups * KB];  // per column group and pivot: the pivot rows
  double lu[KB * KB];                     // pivot rows' multipliers: earlier pivots below, later above
  double recip[KB];
  exponent_range f_all;  // over all pivots
  exponent_range p_all[max_groups];
  bool p_ready[max_groups];
  bool f_ready;
  long group_width;
  int kc, n;
};

// Exponent ranges gathered a vector at a time, reduced once at the end.
struct exponent_accumulator {
  ivec hi = ivec{}, lo = ivec{} + 0x7FF;
  exponent_range tail;

  void add(vec x) {
    const ivec field = ivec{} + 0x7FF;
    const ivec b = (ivec)x;
    const ivec e = (b >> 52) & field;
    // Zeros leave the smallest exponent alone.
    const ivec el = e | ((b & (ivec{} + 0x7FFFFFFFFFFFFFFFLL)) == 0 ? field : ivec{});
    const ivec up = e > hi, down = el < lo;
    hi = (e & up) | (hi & ~up);
    lo = (el & down) | (lo & ~down);
  }
  void add(const double* x, long begin, long end) {
    long k = begin;
    for (; k + W <= end; k += W) add(load(x + k));
    for (; k < end; ++k) tail.add(x[k]);
  }
  exponent_range range() const {
    exponent_range e = tail;
    for (int l = 0; l < W; ++l) {
      if (hi[l] > e.hi) e.hi = static_cast<unsigned short>(hi[l]);
      if (lo[l] < e.lo) e.lo = static_cast<unsigned short>(lo[l]);
    }
    return e;
  }
};

// Bounds of the pivot rows' elements over all the block's pivots, per
// column group. The bounds per pivot are only needed where these do not
// settle a tile, so they are made on first use.
inline void bound_pivot_rows(int kc, int n, scratch& s) {
  long gw = (n + max_groups - 1) / max_groups;
  if (gw < NR) gw = NR;
  s.group_width = gw;
  s.kc = kc;
  s.n = n;
  const long groups = (n + gw - 1) / gw;
  for (long g = 0; g < groups; ++g) {
    const long begin = g * gw;
    const long end = begin + gw < n ? begin + gw : n;
    exponent_accumulator all;
    for (int t = 0; t < kc; ++t) all.add(s.pivot[t], begin, end);
    s.p_all[g] = all.range();
    s.p_ready[g] = false;
  }
}

inline const exponent_range* pivot_bounds(long g, scratch& s) {
  exponent_range* e = s.p_exp + g * KB;
  if (!s.p_ready[g]) {
    const long begin = g * s.group_width;
    const long end = begin + s.group_width < s.n ? begin + s.group_width : s.n;
    for (int t = 0; t < s.kc; ++t) {
      exponent_accumulator a;
      a.add(s.pivot[t], begin, end);
      e[t] = a.range();
    }
    s.p_ready[g] = true;
  }
  return e;
}

inline const exponent_range* multiplier_bounds(int kc, scratch& s) {
  if (!s.f_ready) {
    for (int t = 0; t < kc; ++t) {
      exponent_accumulator a;
      a.add(s.panel, t * MR, (t + 1) * MR);
      s.f_exp[t] = a.range();
    }
    s.f_ready = true;
  }
  return s.f_exp;
}

// Whether every element of the chunk's rows in columns [col, col + w) has
// magnitude 2^-960 or more (or is infinite or NaN).
inline bool all_large(double* const* rows, int real, long col, long w) {
  const ivec limit = ivec{} + static_cast<long long>(large_element_exponent);
  ivec small = ivec{};
  for (int r = 0; r < real; ++r) {
    const double* x = rows[r] + col;
    long q = 0;
    for (; q + W <= w; q += W) small |= (((ivec)load(x + q) >> 52) & 0x7FF) < limit;
    for (; q < w; ++q) {
      if (exponent_of(x[q]) < large_element_exponent) return false;
    }
  }
  for (int l = 0; l < W; ++l) {
    if (small[l] != 0) return false;
  }
  return true;
}

// The tile update of the chunk at columns [col, col + w), its pivots split
// as described above.
inline void update_tile_safely(double* const* rows, int real, int kc, long col, long w, const double* p,
                               double* const* c, scratch& s) {
  const long g0 = col / s.group_width;
  const long g1 = (col + w - 1) / s.group_width;
  exponent_range all = s.p_all[g0];
  if (g1 != g0) all.add(s.p_all[g1]);
  if (s.f_all.lo + all.lo >= normal_product_exponents) {
    update_tile(kc, s.panel, p, c);
    return;
  }
  const exponent_range* b0 = pivot_bounds(g0, s);
  const exponent_range* b1 = pivot_bounds(g1, s);
  const exponent_range* fb = multiplier_bounds(kc, s);
  auto bounds = [&](int t) {
    exponent_range e = b0[t];
    e.add(b1[t]);
    return e;
  };
  int safe = kc;
  while (safe > 0) {
    const exponent_range e = bounds(safe - 1);
    const exponent_range& f = fb[safe - 1];
    if (f.lo + e.lo < normal_product_exponents) break;
    --safe;
  }
  if (safe == 0) {
    update_tile(kc, s.panel, p, c);
    return;
  }
  if (!all_large(rows, real, col, w)) {
    // Small elements: no update may be skipped.
    update_tile(kc, s.panel, p, c);
    return;
  }
  int skip = 0;
  while (skip < safe && fb[skip].hi + bounds(skip).hi <= tiny_product_exponents) ++skip;
  if (skip < safe) update_tile_careful(safe - skip, s.panel + skip * MR, p + skip * NR, c);
  if (safe < kc) update_tile(kc - safe, s.panel + safe * MR, p + safe * NR, c);
}

// Row operations of the plain loop on the block's own columns: pivot rows
// only need these for b columns, so they are done one row at a time.
// Pivot t (index into the block) applied to y, a copy of some row's block
// columns; returns the multiplier.
inline double apply_pivot_inside(double* y, const double* pt, int t, int b) {
  const double f = y[t];
  y[t] = 0.0;
  for (int k = 0; k < b; ++k) y[k] = y[k] - f * pt[k];
  return f;
}

// Brings the block's pivot rows, within the block's columns [i0, i0 + b),
// to the state their own pivots leave them in, recording their multipliers
// in s.lu (below the diagonal) and the reciprocal pivots. Stops at an
// unusable pivot, leaving its row as it was; returns the usable count.
inline int eliminate_block(double* const* m, int i0, int b, scratch& s) {
  double y[KB] = {};  // b <= KB of them are used
  for (int a = 0; a < b; ++a) {
    double* row = m[i0 + a] + i0;
    for (int k = 0; k < b; ++k) y[k] = row[k];
    for (int t = 0; t < a; ++t) s.lu[a * KB + t] = apply_pivot_inside(y, m[i0 + t] + i0, t, b);
    const double p = y[a];
    if (!(__builtin_fabs(p) > pivot_threshold)) return a;  // a NaN pivot is refused too
    const double r = 1.0 / p;
    s.recip[a] = r;
    y[a] = 1.0;
    for (int k = 0; k < b; ++k) row[k] = r * y[k];
  }
  return b;
}

// The later pivots of the block applied to its pivot rows within the
// block's columns, ascending, recording their multipliers in s.lu (above
// the diagonal).
inline void defer_block(double* const* m, int i0, int b, int hc, scratch& s) {
  double y[KB] = {};  // b <= KB of them are used
  for (int a = 0; a + 1 < hc; ++a) {
    double* row = m[i0 + a] + i0;
    for (int k = 0; k < b; ++k) y[k] = row[k];
    for (int t = a + 1; t < hc; ++t) s.lu[a * KB + t] = apply_pivot_inside(y, m[i0 + t] + i0, t, b);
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
}

// The tile update of the packed columns of a chunk of MR rows (the first
// `real` of them present), with the packed multipliers in s.panel.
inline void update_packed(double* const* rows, int real, int kc, scratch& s) {
  double* c[MR];
  for (long j = 0; j < s.tiles; ++j) {
    const long col = s.tile_col[j];
    const long w = s.tile_width[j];
    const double* p = s.packed + j * kc * NR;
    if (w == NR) {
      for (int r = 0; r < MR; ++r) c[r] = r < real ? rows[r] + col : s.dummy;
      update_tile_safely(rows, real, kc, col, NR, p, c, s);
      continue;
    }
    // The ragged tile runs on copies, so the kernel never reads or writes
    // past the columns it owns.
    for (int r = 0; r < MR; ++r) {
      double* e = s.c_edge + r * NR;
      for (long q = 0; q < NR; ++q) e[q] = r < real && q < w ? rows[r][col + q] : 0.0;
      c[r] = e;
    }
    update_tile_safely(rows, real, kc, col, w, p, c, s);
    for (int r = 0; r < real; ++r) {
      for (long q = 0; q < w; ++q) rows[r][col + q] = s.c_edge[r * NR + q];
    }
  }
}

// The panel sweeps hold a tile column of the chunk in whole vectors.
inline constexpr long G = MR / W;
static_assert(MR % W == 0, "a row chunk is whole vectors");

// The panel sweeps, across the chunk's rows at once (panel[k] holds column
// lo + k of every row), in blocks of KR columns held in registers.
inline constexpr long KR = (W == 8 ? 16 : 8) / G;

// Forward: column k gets x -= f_t * p_t[k] for every pivot t < k, in order,
// with f_t the finished column t. Afterwards panel[t] holds every row's
// multiplier for pivot lo + t.
inline void forward_panel(double* panel, const double* const* pivot, int lo, int kc) {
  int k0 = 0;
  for (; k0 + KR <= kc; k0 += KR) {
    vec acc[KR][G];
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[j][g] = load(panel + (k0 + j) * MR + g * W);
    }
    for (int t = 0; t < k0; ++t) {
      vec f[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) f[g] = load(panel + t * MR + g * W);
      const double* pt = pivot[t] + lo + k0;
#pragma GCC unroll 16
      for (int j = 0; j < KR; ++j) {
        const double pk = pt[j];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) acc[j][g] = acc[j][g] - f[g] * pk;
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
      const double* pt = pivot[k0 + j] + lo + k0;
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
      for (int g = 0; g < G; ++g) store(panel + (k0 + j) * MR + g * W, acc[j][g]);
    }
  }
  // The last, narrower block.
  for (int t = 0; t < kc; ++t) {
    const double* pt = pivot[t] + lo;
    for (int k = t + 1 > k0 ? t + 1 : k0; k < kc; ++k) {
      for (int g = 0; g < G; ++g) {
        double* y = panel + k * MR + g * W;
        store(y, load(y) - load(panel + t * MR + g * W) * pt[k]);
      }
    }
  }
}

// Finalise: column k becomes 0 - f_k * p_k[k], then gets x -= f_t * p_t[k]
// for t > k in order, which is what clearing it at its own pivot leaves.
// Blocks go left to right, so the multipliers they read are still there.
inline void finalise_panel(double* panel, const double* const* pivot, int lo, int kc) {
  int k0 = 0;
  for (; k0 + KR <= kc; k0 += KR) {
    vec v[KR][G];
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
      const double* pt = pivot[k0 + j] + lo + k0;
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const vec f = load(panel + (k0 + j) * MR + g * W);
        v[j][g] = vec{} - f * pt[j];
#pragma GCC unroll 16
        for (int l = 0; l < j; ++l) v[l][g] = v[l][g] - f * pt[l];
      }
    }
    for (int t = k0 + static_cast<int>(KR); t < kc; ++t) {
      const double* pt = pivot[t] + lo + k0;
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const vec f = load(panel + t * MR + g * W);
#pragma GCC unroll 16
        for (int j = 0; j < KR; ++j) v[j][g] = v[j][g] - f * pt[j];
      }
    }
#pragma GCC unroll 16
    for (int j = 0; j < KR; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) store(panel + (k0 + j) * MR + g * W, v[j][g]);
    }
  }
  for (int k = k0; k < kc; ++k) {
    for (int g = 0; g < G; ++g) {
      vec v = vec{} - load(panel + k * MR + g * W) * pivot[k][lo + k];
      for (int t = k + 1; t < kc; ++t) v = v - load(panel + t * MR + g * W) * pivot[t][lo + k];
      store(panel + k * MR + g * W, v);
    }
  }
}

// Pivots [lo, hi) (whose rows are in s.pivot) applied to up to MR rows.
inline void gather_panel(double* const* rows, int real, int lo, int kc, double* panel) {
  for (int k = 0; k < kc; ++k) {
    for (int r = 0; r < MR; ++r) panel[k * MR + r] = r < real ? rows[r][lo + k] : 0.0;
  }
}

inline void scatter_panel(const double* panel, int lo, int kc, double* const* rows, int real) {
  for (int r = 0; r < real; ++r) {
    for (int k = 0; k < kc; ++k) rows[r][lo + k] = panel[k * MR + r];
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
// a transpose. A ragged chunk has fewer slots than the panel and is
// transposed instead.
inline void stash_panel(const double* panel, int lo, int kc, double* const* rows, int real) {
  if (real < MR) {
    scatter_panel(panel, lo, kc, rows, real);
    return;
  }
  for (int r = 0; r < MR; ++r) copy_doubles(panel + r * kc, rows[r] + lo, kc);
}

inline void unstash_panel(double* const* rows, int real, int lo, int kc, double* panel) {
  if (real < MR) {
    gather_panel(rows, real, lo, kc, panel);
    return;
  }
  for (int r = 0; r < MR; ++r) copy_doubles(rows[r] + lo, panel + r * kc, kc);
}

// The tile updates of the packed columns, with the chunk's multipliers in
// s.panel.
inline void update_outside(double* const* rows, int real, int kc, scratch& s) {
  exponent_accumulator f_all;
  f_all.add(s.panel, 0, kc * MR);  // absent rows hold zeros, which bound nothing
  s.f_all = f_all.range();
  s.f_ready = false;
  update_packed(rows, real, kc, s);
}

// Calls op(rows, real) for the rows [0, lo) and [from, n) of m in chunks
// of up to MR.
template <class Op>
inline void for_each_chunk(double** m, int lo, int from, int n, Op op) {
  double* rows[MR];
  int count = 0;
  for (int j = 0; j < n; ++j) {
    if (j == lo) j = from;
    if (j >= n) break;
    rows[count++] = m[j];
    if (count == MR) {
      op(rows, MR);
      count = 0;
    }
  }
  if (count > 0) op(rows, count);
}

// Pivots [lo, hi) (whose rows are in s.pivot) applied to every row but
// theirs and the unusable pivot's; rows [hi, n) are all untouched so far.
inline void apply_pivots_to_rows(double** m, int lo, int hi, int n, scratch& s) {
  const int kc = hi - lo;
  if (n - kc <= panel_columns) {
    pack_pivot_rows(lo, hi, 0, n, s);
    for_each_chunk(m, lo, hi, n, [&](double* const* rows, int real) {
      gather_panel(rows, real, lo, kc, s.panel);
      forward_panel(s.panel, s.pivot, lo, kc);
      update_outside(rows, real, kc, s);
      finalise_panel(s.panel, s.pivot, lo, kc);
      scatter_panel(s.panel, lo, kc, rows, real);
    });
    return;
  }
  // Wide matrices: the pivot rows are too long to stay in cache while every
  // chunk walks them, so the tile updates go a column panel at a time, and
  // the multipliers wait in the rows' own panel columns in between.
  for_each_chunk(m, lo, hi, n, [&](double* const* rows, int real) {
    gather_panel(rows, real, lo, kc, s.panel);
    forward_panel(s.panel, s.pivot, lo, kc);
    stash_panel(s.panel, lo, kc, rows, real);
  });
  for (long c0 = 0; c0 < n; c0 += panel_columns) {
    const long c1 = c0 + panel_columns < n ? c0 + panel_columns : n;
    pack_pivot_rows(lo, hi, c0, c1, s);
    if (s.tiles == 0) continue;
    for_each_chunk(m, lo, hi, n, [&](double* const* rows, int real) {
      unstash_panel(rows, real, lo, kc, s.panel);
      update_outside(rows, real, kc, s);
    });
  }
  for_each_chunk(m, lo, hi, n, [&](double* const* rows, int real) {
    unstash_panel(rows, real, lo, kc, s.panel);
    finalise_panel(s.panel, s.pivot, lo, kc);
    scatter_panel(s.panel, lo, kc, rows, real);
  });
}

// Whatever the order: small enough for an ordinary thread's stack.
static_assert(sizeof(scratch) <= 256UL * 1024, "scratch stays a modest stack frame");

inline int invert_blocked_matrix(double** m, int n) {
  scratch s;
  for (int i0 = 0; i0 < n; i0 += KB) {
    const int b = n - i0 < KB ? n - i0 : static_cast<int>(KB);
    const int i1 = i0 + b;
    const int hc = eliminate_block(m, i0, b, s);
    const int hi = i0 + hc;
    if (hc > 0) {
      for (int t = 0; t < hc; ++t) s.pivot[t] = m[i0 + t];
      double* const* prow = m + i0;
      walk_strips(0, i0, eliminate_op{hc, s.lu, KB, s.recip, prow});
      walk_strips(i1, n, eliminate_op{hc, s.lu, KB, s.recip, prow});
      bound_pivot_rows(hc, n, s);
      // An unusable pivot's row is untouched so far, like the rows after it.
      apply_pivots_to_rows(m, i0, hi, n, s);
      defer_block(m, i0, b, hc, s);
      walk_strips(0, i0, defer_op{hc, s.lu, KB, prow});
      walk_strips(i1, n, defer_op{hc, s.lu, KB, prow});
    }
    if (hc < b) return hi;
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
  alignas(64) double multipliers[KB * MR];
  alignas(64) double tile[(MR + 1) * NR + 8];  // room for the kernel's prefetch of the next tile
  double* c[MR];
  for (long t = 0; t < KB; ++t) {
    for (long q = 0; q < NR; ++q) pivots[t * NR + q] = 0.5 + 0.5 * static_cast<double>((t * 7 + q * 3) % 16) / 16.0;
    for (long r = 0; r < MR; ++r) multipliers[t * MR + r] = 0.5 + static_cast<double>((t + r * 5) % 8) / 16.0;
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
