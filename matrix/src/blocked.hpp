// The blocked Gauss-Jordan inversion, compiled once per instruction set.
// Included after kernel.hpp, inside the path's namespace, with MATRIX_KB (the
// pivots per block) defined.
//
// Each element's result depends only on the operations applied to it, and the
// plain loop applies, for pivot i, either the scaling (to row i) or one
// c - f * p (to every other row, after clearing column i). The schedule below
// applies to every element the same operations with the same operands in the
// same order, so its bits equal the plain loop's, including the state left
// when a pivot is unusable. For a block of pivots [i0, i1):
//   1. pivot rows in order: apply the block's earlier pivots to row i, check
//      and scale it; the later pivots' updates to it are deferred, so each
//      pivot row stays exactly as its own pivot left it;
//   2. every other row: derive its multipliers from its panel columns, then
//      run the tile update over all other columns;
//   3. pivot rows in order: apply the deferred later pivots.
// An unusable pivot ends the block at it; steps 2 and 3 then run for the
// pivots before it, which is what the plain loop would have left.
//
// Applying pivots [lo, hi) to a row x needs, per pivot t, the multiplier
// f_t = x[t] as it stands once pivots lo..t-1 are applied. Columns k outside
// [lo, hi) just receive x[k] -= f_t * p_t[k] for each t. A column k inside is
// cleared at its own pivot, so it ends as 0 - f_k * p_k[k] - f_{k+1} *
// p_{k+1}[k] - ...: the "forward" sweep (columns right of each pivot only)
// turns x[lo..hi) into the multipliers themselves, and the "finalise" sweep
// rebuilds those columns from them.

inline constexpr int KB = MATRIX_KB;

// Skipping updates that cannot change anything.
//
// A product whose magnitude is at most 2^-1022 (subnormal or zero) leaves
// any c with |c| >= 2^-960, and any infinite or NaN c, exactly as it is:
// it is far below half the spacing of doubles around c. Such products are
// common (the benchmark matrix decays to 2^-999, and far from the diagonal
// f and p are both tiny), and on many CPUs a subnormal result costs a
// microcode assist per vector instruction. So for each tile the driver
// splits the pivots in three runs:
//   - leading pivots whose products are all that small, skipped when no
//     element of the tile is small: they would have been the identity;
//   - pivots whose products may be that small in some lanes, done by
//     update_tile_careful, which decides lane by lane;
//   - the rest, whose products are all normal (or zero), by update_tile.
//
// Magnitudes are bounded by biased exponents e: a normal or subnormal x has
// |x| < 2^(e - 1022), so |f * p| rounds to at most 2^-1022 when e_f + e_p
// <= 1022; and nonzero normal f and p have |f * p| >= 2^-1022 when e_f +
// e_p >= 1024.
inline constexpr unsigned tiny_product_exponents = 1022;
inline constexpr unsigned normal_product_exponents = 1024;
inline constexpr unsigned large_element_exponent = 63;  // 2^-960
inline constexpr int max_groups = 64;                   // column groups of pivot-row bounds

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

struct scratch {
  double panel[KB * MR];  // a chunk's panel columns, transposed: [k][row]
  double p_edge[KB * NR];
  double c_edge[MR * NR];
  double dummy[NR];  // target of the absent rows of a ragged chunk
  const double* pivot[KB];
  const double* pivot_edge[KB];
  exponent_range f_exp[KB];               // per pivot: the chunk's multipliers
  exponent_range p_exp[max_groups * KB];  // per column group and pivot: the pivot rows
  long group_width;
};

// Bounds of the pivot rows' elements, per column group, for one block.
inline void bound_pivot_rows(int kc, int n, scratch& s) {
  long gw = (n + max_groups - 1) / max_groups;
  if (gw < NR) gw = NR;
  s.group_width = gw;
  const long groups = (n + gw - 1) / gw;
  for (long g = 0; g < groups; ++g) {
    const long begin = g * gw;
    const long end = begin + gw < n ? begin + gw : n;
    for (int t = 0; t < kc; ++t) {
      const double* pt = s.pivot[t];
      exponent_range e;
      for (long k = begin; k < end; ++k) e.add(pt[k]);
      s.p_exp[g * KB + t] = e;
    }
  }
}

// The tile update of the chunk at columns [col, col + w), its pivots split
// as described above.
inline void update_tile_safely(double* const* rows, int real, int kc, long col, long w, const double* const* p,
                               long pcol, double* const* c, const scratch& s) {
  const long g0 = col / s.group_width;
  const long g1 = (col + w - 1) / s.group_width;
  auto bounds = [&](int t) {
    exponent_range e = s.p_exp[g0 * KB + t];
    if (g1 != g0) e.add(s.p_exp[g1 * KB + t]);
    return e;
  };
  int safe = kc;
  while (safe > 0) {
    const exponent_range e = bounds(safe - 1);
    const exponent_range& f = s.f_exp[safe - 1];
    if (f.lo + e.lo < normal_product_exponents) break;
    --safe;
  }
  if (safe == 0) {
    update_tile(kc, s.panel, p, pcol, c);
    return;
  }
  for (int r = 0; r < real; ++r) {
    for (long q = 0; q < w; ++q) {
      if (exponent_of(rows[r][col + q]) < large_element_exponent) {
        // Small elements: no update may be skipped.
        update_tile(kc, s.panel, p, pcol, c);
        return;
      }
    }
  }
  int skip = 0;
  while (skip < safe && s.f_exp[skip].hi + bounds(skip).hi <= tiny_product_exponents) ++skip;
  if (skip < safe) update_tile_careful(safe - skip, s.panel + skip * MR, p + skip, pcol, c);
  if (safe < kc) update_tile(kc - safe, s.panel + safe * MR, p + safe, pcol, c);
}

// Pivots [lo, hi) applied to one row x that is not one of their rows.
inline void apply_pivots_to_row(double* x, double* const* m, int lo, int hi, int n) {
  const int kc = hi - lo;
  if (kc == 0) return;
  const double* p[KB];
  for (int t = 0; t < kc; ++t) p[t] = m[lo + t];

  for (int t = 0; t < kc; ++t) {
    const double f = x[lo + t];
    const double* pt = p[t];
    for (int k = lo + t + 1; k < hi; ++k) x[k] = x[k] - f * pt[k];
  }
  double f[KB];
  for (int t = 0; t < kc; ++t) f[t] = x[lo + t];

  update_row(kc, f, p, 0, lo, x);
  update_row(kc, f, p, hi, n, x);

  for (int k = lo; k < hi; ++k) {
    const int tk = k - lo;
    double v = 0.0 - f[tk] * p[tk][k];
    for (int t = tk + 1; t < kc; ++t) v = v - f[t] * p[t][k];
    x[k] = v;
  }
}

// The tile update of columns [begin, end) of a chunk of MR rows (the first
// `real` of them present), with the packed multipliers in s.panel.
inline void update_columns(double* const* rows, int real, int kc, long begin, long end, scratch& s) {
  double* c[MR];
  long col = begin;
  for (; col + NR <= end; col += NR) {
    for (int r = 0; r < MR; ++r) c[r] = r < real ? rows[r] + col : s.dummy;
    update_tile_safely(rows, real, kc, col, NR, s.pivot, col, c, s);
  }
  if (col == end) return;
  // The ragged last tile runs on copies, so the kernel never reads or
  // writes past the columns it owns.
  const long w = end - col;
  for (int t = 0; t < kc; ++t) {
    double* e = s.p_edge + t * NR;
    for (long q = 0; q < NR; ++q) e[q] = q < w ? s.pivot[t][col + q] : 0.0;
    s.pivot_edge[t] = e;
  }
  for (int r = 0; r < MR; ++r) {
    double* e = s.c_edge + r * NR;
    for (long q = 0; q < NR; ++q) e[q] = r < real && q < w ? rows[r][col + q] : 0.0;
    c[r] = e;
  }
  update_tile_safely(rows, real, kc, col, w, s.pivot_edge, 0, c, s);
  for (int r = 0; r < real; ++r) {
    for (long q = 0; q < w; ++q) rows[r][col + q] = s.c_edge[r * NR + q];
  }
}

// Pivots [lo, hi) (whose rows are in s.pivot) applied to up to MR rows.
inline void apply_pivots_to_rows(double* const* rows, int real, int lo, int hi, int n, scratch& s) {
  const int kc = hi - lo;
  double* const panel = s.panel;
  for (int k = 0; k < kc; ++k) {
    for (int r = 0; r < MR; ++r) panel[k * MR + r] = r < real ? rows[r][lo + k] : 0.0;
  }

  // Forward, across the chunk's rows at once: afterwards panel[t] holds
  // every row's multiplier for pivot lo + t.
  for (int t = 0; t < kc; ++t) {
    vec f[G];
    for (int g = 0; g < G; ++g) f[g] = load(panel + t * MR + g * W);
    const double* pt = s.pivot[t] + lo;
    for (int k = t + 1; k < kc; ++k) {
      const double pk = pt[k];
      for (int g = 0; g < G; ++g) {
        double* y = panel + k * MR + g * W;
        store(y, load(y) - f[g] * pk);
      }
    }
  }

  for (int t = 0; t < kc; ++t) {
    exponent_range e;
    for (int r = 0; r < real; ++r) e.add(panel[t * MR + r]);
    s.f_exp[t] = e;
  }
  update_columns(rows, real, kc, 0, lo, s);
  update_columns(rows, real, kc, hi, n, s);

  for (int k = 0; k < kc; ++k) {
    for (int g = 0; g < G; ++g) {
      vec v = vec{} - load(panel + k * MR + g * W) * s.pivot[k][lo + k];
      for (int t = k + 1; t < kc; ++t) v = v - load(panel + t * MR + g * W) * s.pivot[t][lo + k];
      store(panel + k * MR + g * W, v);
    }
  }
  for (int r = 0; r < real; ++r) {
    for (int k = 0; k < kc; ++k) rows[r][lo + k] = panel[k * MR + r];
  }
}

// Rows [begin, end) in chunks of MR; a partial chunk carries over in *rows.
inline void collect_rows(double** m, int begin, int end, double** rows, int& count, int lo, int hi, int n, scratch& s) {
  for (int j = begin; j < end; ++j) {
    rows[count++] = m[j];
    if (count == MR) {
      apply_pivots_to_rows(rows, MR, lo, hi, n, s);
      count = 0;
    }
  }
}

inline void invert_blocked_matrix(double** m, int n) {
  scratch s;
  for (int i0 = 0; i0 < n; i0 += KB) {
    const int i1 = n - i0 < KB ? n : i0 + KB;
    int hi = i1;
    bool stopped = false;
    for (int i = i0; i < i1; ++i) {
      double* x = m[i];
      apply_pivots_to_row(x, m, i0, i, n);
      const double p = x[i];
      if (!(__builtin_fabs(p) > pivot_threshold)) {  // a NaN pivot is refused too
        hi = i;
        stopped = true;
        break;
      }
      const double r = 1.0 / p;
      x[i] = 1.0;
      for (int k = 0; k < n; ++k) x[k] = r * x[k];
    }
    if (hi > i0) {
      for (int t = 0; t < hi - i0; ++t) s.pivot[t] = m[i0 + t];
      bound_pivot_rows(hi - i0, n, s);
      // The row of an unusable pivot has had the earlier pivots already.
      double* rows[MR];
      int count = 0;
      collect_rows(m, 0, i0, rows, count, i0, hi, n, s);
      collect_rows(m, stopped ? hi + 1 : hi, n, rows, count, i0, hi, n, s);
      if (count > 0) apply_pivots_to_rows(rows, count, i0, hi, n, s);
      // Ascending, so each row still sees the later pivot rows as their
      // own pivots left them.
      for (int i = i0; i + 1 < hi; ++i) apply_pivots_to_row(m[i], m, i + 1, hi, n);
    }
    if (stopped) return;
  }
}
