// Skipping the tile updates that cannot change anything (the bounds are
// explained in kernels/exponents.hpp): what the driver knows of the
// exponents of a block's pivot rows and a chunk's multipliers, and the tile
// update that splits its pivots by them.
#pragma once

#include "kernels/exponents.hpp"
#include "kernels/tile_update.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

inline constexpr long max_groups = 64;  // column groups of pivot-row bounds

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

// Exponent ranges gathered a vector at a time, reduced once at the end.
struct exponent_accumulator {
  ivec hi = ivec{}, lo = ivec{} + 0x7FF;
  exponent_range tail;

  void add(vec x) {
    const ivec field = ivec{} + 0x7FF;
    const ivec b = (ivec)x;
    const ivec e = (b >> exponent_shift) & field;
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

// The smallest exponent of the nonzero elements x[0..count), count whole
// vectors: all the plain tile update needs to know of a chunk's
// multipliers, made again for every sweep item. On the magnitudes' bits
// plus 2^63 - 1 (wrapping), a zero becomes the largest signed value and
// the other magnitudes keep their order below it, so one signed minimum
// serves, where the range's largest and smallest exponents took some 12
// operations a vector; four minima keep the compare-and-blend chains apart.
inline unsigned smallest_nonzero_exponent(const double* x, long count) {
  // The wrapping sum in unsigned lanes (a signed one would overflow), then
  // the same bits compared as signed.
  typedef unsigned long long uvec __attribute__((vector_size(sizeof(ivec))));
  const uvec magnitude_bits = uvec{} + 0x7FFFFFFFFFFFFFFFULL;
  const ivec magnitude = (ivec)magnitude_bits;
  const auto key = [&](long k) { return (ivec)(((uvec)load(x + k) & magnitude_bits) + magnitude_bits); };
  ivec least[4] = {magnitude, magnitude, magnitude, magnitude};
  long k = 0;
  for (; k + 4 * W <= count; k += 4 * W) {
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a) {
      const ivec v = key(k + a * W);
      least[a] = v < least[a] ? v : least[a];
    }
  }
  for (; k < count; k += W) {
    const ivec v = key(k);
    least[0] = v < least[0] ? v : least[0];
  }
  for (int a = 1; a < 4; ++a) least[0] = least[a] < least[0] ? least[a] : least[0];
  long long m = least[0][0];
  for (int l = 1; l < W; ++l) m = least[0][l] < m ? least[0][l] : m;
  if (m == 0x7FFFFFFFFFFFFFFFLL) return exponent_field;  // all zero
  const unsigned long long bits = static_cast<unsigned long long>(m) - 0x7FFFFFFFFFFFFFFFULL;
  return static_cast<unsigned>(bits >> exponent_shift) & exponent_field;
}

// What the skipping knows of the current block and row chunk.
struct tiny_bounds {
  const double* const* pivot;             // the block's pivot rows
  const double* panel;                    // the chunk's multipliers, kc x MP
  exponent_range f_exp[KB];               // per pivot: the chunk's multipliers
  exponent_range p_exp[max_groups * KB];  // per column group and pivot: the pivot rows
  unsigned f_lo;                          // smallest exponent of the chunk's nonzero multipliers
  unsigned p_lo;                          // smallest exponent of the pivot rows' nonzero elements, every column
  exponent_range p_all[max_groups];
  bool p_ready[max_groups];
  bool p_all_ready;            // whether p_all holds the column groups' bounds yet
  bool f_ready;                // cleared for every chunk, with runs_g0
  long runs_g0 = -1, runs_g1;  // the column groups the runs were worked out for
  int runs_safe, runs_skip;    // pivots before the normal run; leading pivots skipped
  long group_width;
  int kc, n;
  // Where the block's pivot rows are packed whole (one pass does all the
  // rows' work), the packed tiles, from which the bounds per pivot are made:
  // the rows' tasks then read the pivot rows only while packing them.
  const double* packed = nullptr;
  const long* tile_col;
  const long* tile_width;
  const long* tiles;
};

// The smallest exponent of the nonzero elements of whole rows.
inline unsigned rows_lo(const double* const* rows, long count, int n) {
  const long whole = n / W * W;
  unsigned lo = exponent_field;
  for (long t = 0; t < count; ++t) {
    const unsigned e = whole > 0 ? smallest_nonzero_exponent(rows[t], whole) : exponent_field;
    if (e < lo) lo = e;
    for (long k = whole; k < n; ++k) {
      const double x = rows[t][k];
      if (x != 0.0 && exponent_of(x) < lo) lo = exponent_of(x);
    }
  }
  return lo;
}

// Bounds of the pivot rows' elements over all the block's pivots. Whether
// every product is normal needs only their smallest exponent over the
// columns a pass takes, which where a pass takes every column (one pass over
// the rows) is that of all their elements: made here, the signed minimum of
// smallest_nonzero_exponent a vector at a time. The bounds per column group
// (ensure_group_bounds) are made on first use, where a chunk's multipliers
// are small enough to ask, or a column sweep takes part of the columns: at
// n = 65 to 128, where the products are all normal, they had cost some 4 to
// 6 % of a call (AVX2, Zen 3 guest). The bounds per pivot and group are
// made on first use too (pivot_bounds).
inline void bound_pivot_rows(int kc, int n, tiny_bounds& s) {
  long gw = (n + max_groups - 1) / max_groups;
  if (gw < NR) gw = NR;
  s.group_width = gw;
  s.kc = kc;
  s.n = n;
  s.p_all_ready = false;
  const long groups = (n + gw - 1) / gw;
  for (long g = 0; g < groups; ++g) s.p_ready[g] = false;
  // Column sweeps take part of the columns each: their bounds come from the
  // column groups, and the smallest exponent of every column would be one
  // more read of the pivot rows a block, which nothing asks for.
  if (s.packed == nullptr) return;
  s.p_lo = rows_lo(s.pivot, kc, n);
}

// From the packed tiles, pivot t's bounds over columns [begin, end) leave
// out the pivot rows' own block columns, which no tile covers: still bounds
// of every element a tile update multiplies, which is all the skipping needs
// to be exact.
inline exponent_range packed_pivot_range(const tiny_bounds& s, int t, long begin, long end) {
  exponent_accumulator a;
  for (long j = 0; j < *s.tiles; ++j) {
    const long col = s.tile_col[j];
    if (col >= end || col + s.tile_width[j] <= begin) continue;
    const long from = begin > col ? begin - col : 0;
    const long to = end < col + s.tile_width[j] ? end - col : s.tile_width[j];
    a.add(s.packed + (j * s.kc + t) * NR, from, to);
  }
  return a.range();
}

// The bounds of the pivot rows over all the block's pivots, per column
// group. Where the pivot rows are packed whole, they come from the packed
// copy: a team may be updating the pivot rows themselves by then. Else the
// rows are read one after another, each from end to end, where a group at a
// time took a few lines of every row in turn: at n = 256 (AVX2, AMD EPYC
// Zen 3 guest) that took 12 us a block on one thread, and 22 to 28 on a
// team, where the rows come from other cores.
inline void ensure_group_bounds(tiny_bounds& s) {
  if (s.p_all_ready) return;
  const long gw = s.group_width;
  const long groups = (s.n + gw - 1) / gw;
  if (s.packed != nullptr) {
    for (long g = 0; g < groups; ++g) {
      const long begin = g * gw;
      const long end = begin + gw < s.n ? begin + gw : s.n;
      exponent_range e;
      for (int t = 0; t < s.kc; ++t) e.add(packed_pivot_range(s, t, begin, end));
      s.p_all[g] = e;
    }
    s.p_all_ready = true;
    return;
  }
  // An eighth of the groups at a time: their accumulators (192 bytes each
  // on AVX-512) stay a few KiB of the stack beside the scratch, and each row
  // is still read in long runs.
  constexpr long batch = max_groups / 8;
  for (long g0 = 0; g0 < groups; g0 += batch) {
    const long g1 = g0 + batch < groups ? g0 + batch : groups;
    exponent_accumulator all[batch];
    for (int t = 0; t < s.kc; ++t) {
      for (long g = g0; g < g1; ++g) {
        const long begin = g * gw;
        all[g - g0].add(s.pivot[t], begin, begin + gw < s.n ? begin + gw : s.n);
      }
    }
    for (long g = g0; g < g1; ++g) s.p_all[g] = all[g - g0].range();
  }
  s.p_all_ready = true;
}

inline const exponent_range* pivot_bounds(long g, tiny_bounds& s) {
  exponent_range* e = s.p_exp + g * KB;
  if (!s.p_ready[g]) {
    const long begin = g * s.group_width;
    const long end = begin + s.group_width < s.n ? begin + s.group_width : s.n;
    if (s.packed != nullptr) {
      for (int t = 0; t < s.kc; ++t) e[t] = packed_pivot_range(s, t, begin, end);
      s.p_ready[g] = true;
      return e;
    }
    for (int t = 0; t < s.kc; ++t) {
      exponent_accumulator a;
      a.add(s.pivot[t], begin, end);
      e[t] = a.range();
    }
    s.p_ready[g] = true;
  }
  return e;
}

inline const exponent_range* multiplier_bounds(int kc, tiny_bounds& s) {
  if (!s.f_ready) {
    for (int t = 0; t < kc; ++t) {
      exponent_accumulator a;
      a.add(s.panel, t * MP, t * MP + MR);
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
    for (; q + W <= w; q += W) small |= (((ivec)load(x + q) >> exponent_shift) & exponent_field) < limit;
    for (; q < w; ++q) {
      if (exponent_of(x[q]) < large_element_exponent) return false;
    }
  }
  for (int l = 0; l < W; ++l) {
    if (small[l] != 0) return false;
  }
  return true;
}

// The smallest exponent of the pivot rows' nonzero elements over columns
// [begin, end): of all of them where that is every column, else from their
// column groups (at most the columns' own).
inline unsigned pivot_lo(long begin, long end, tiny_bounds& s) {
  if (end <= begin) return exponent_field;
  if (begin <= 0 && end >= s.n && s.packed != nullptr) return s.p_lo;
  ensure_group_bounds(s);
  unsigned lo = exponent_field;
  for (long g = begin / s.group_width; g <= (end - 1) / s.group_width; ++g) {
    if (s.p_all[g].lo < lo) lo = s.p_all[g].lo;
  }
  return lo;
}

// Whether every product of the chunk's multipliers with pivot rows whose
// smallest exponent is p_lo is normal or zero, so that no update may be
// skipped and none can meet a subnormal: the plain update_tile serves.
inline bool products_all_normal(const tiny_bounds& s, unsigned p_lo) {
  return s.f_lo + p_lo >= normal_product_exponents;
}

// The tile update of the chunk at columns [col, col + w), its pivots split
// in runs (kernels/exponents.hpp): leading ones skipped, then masked, then
// plain.
inline void update_tile_in_runs(double* const* rows, int real, int kc, long col, long w, const double* p,
                                double* const* c, tiny_bounds& s) {
  const long g0 = col / s.group_width;
  const long g1 = (col + w - 1) / s.group_width;
  ensure_group_bounds(s);
  exponent_range all = s.p_all[g0];
  if (g1 != g0) all.add(s.p_all[g1]);
  if (products_all_normal(s, all.lo)) {
    update_tile(kc, s.panel, p, c);
    return;
  }
  // The runs depend on the tile's column groups only, which the chunk's
  // next tiles mostly share: they are worked out once per pair of groups.
  if (g0 != s.runs_g0 || g1 != s.runs_g1) {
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
    int skip = 0;
    while (skip < safe && fb[skip].hi + bounds(skip).hi <= tiny_product_exponents) ++skip;
    s.runs_g0 = g0;
    s.runs_g1 = g1;
    s.runs_safe = safe;
    s.runs_skip = skip;
  }
  const int safe = s.runs_safe;
  const int skip = s.runs_skip;
  if (safe == 0) {
    update_tile(kc, s.panel, p, c);
    return;
  }
  if (!all_large(rows, real, col, w)) {
    // Small elements: no update may be skipped.
    update_tile(kc, s.panel, p, c);
    return;
  }
  if (skip < safe) update_tile_masked(safe - skip, s.panel + skip * MP, p + skip * NR, c);
  if (safe < kc) update_tile(kc - safe, s.panel + safe * MP, p + safe * NR, c);
}

}  // namespace matrix::detail::MATRIX_PATH
