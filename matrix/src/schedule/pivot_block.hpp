// The block's pivot rows within the block's own columns: steps 1 and 4 of
// a block (schedule/blocked.hpp), one row at a time.
#pragma once

#include "invert.hpp"
#include "isa/path_functions.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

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

// Where the register file holds a row's block columns, the row stays in
// registers instead, the pivot row it meets read as the subtraction's
// memory operand: each pivot's multiplier is then a lane broadcast from the
// vector that holds it, where the copy in memory made every step wait for
// the store of the step before it to come back as a load. The pivots are
// the same, in the same order, on the same values: only where y lives
// differs. Measured on AVX-512 (AMD EPYC Zen 5 KVM guest, one pinned core,
// medians of 100): a block's step 1 at n = 256 took 12.5 us with y in
// memory, 7.4 with it here, and its step 4 12.8 against 7.6. On AVX2, whose
// 16 registers hold the row's 16 vectors and leave the multiplier and the
// product to the compiler's few spills (AMD EPYC Zen 3 KVM guest, one
// pinned core, a team of one at n = 256, medians of the block's tasks over
// 200 calls), step 1 took 44 us in memory and 14 to 20 here, step 4 the
// same. On a team these steps are the serial part of every block.
inline constexpr bool row_in_registers = KB / W <= path_row.vector_registers;

// Asks for a line that the caller is about to write, in the state that
// lets it write. On a team the block's pivot rows and factors were last
// written or read by other cores, and every store of the serial chain below
// that meets such a line holds the stores after it (they leave in order)
// until the line is this core's: measured at n = 256 on 10 threads (Zen 3
// guest), steps 1 and 4 took 58 us with no prefetch, 57 with a plain one,
// 41 with the write-intent prefetch, against 15 to 20 on a team of one.
// prefetchw is an AVX2 CPU's (a NOP on Intel's before Broadwell); narrower
// paths ask for the line to read.
inline void prefetch_for_write(const void* p) {
#if defined(__x86_64__) && defined(__AVX2__)
  asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// How many rows ahead of the chain their lines are asked for: a row's
// chain is some 0.3 to 0.7 us, a line from another core about as long.
inline constexpr int rows_ahead = 4;

// Row a's lines that a block's serial steps write: the pivot row's block
// columns and the factors' row a.
inline void prefetch_pivot_row(const double* row, int b, const block_factors& f, int a) {
  for (int k = 0; k < b; k += static_cast<int>(cache_line_doubles)) prefetch_for_write(row + k);
  prefetch_for_write(row + b - 1);
  for (long k = 0; k < KB; k += cache_line_doubles) {
    prefetch_for_write(f.lu + a * max_block_pivots + k);
    prefetch_for_write(f.block + a * KB + k);
  }
  prefetch_for_write(f.recip + a);
}

struct block_row {
  vec v[KB / W];
};

// Lane L of v in every lane: one permute, where a scalar's broadcast would
// first move it out of the vector. (V and N are vec and W; as parameters
// they keep the other widths' branches unchecked.)
template <long L, class V = vec, long N = W>
inline V broadcast_lane(V v) {
  if constexpr (N == 8) {
    return __builtin_shufflevector(v, v, L, L, L, L, L, L, L, L);
  } else if constexpr (N == 4) {
    return __builtin_shufflevector(v, v, L, L, L, L);
  } else {
    static_assert(N == 2, "a vector of 2, 4 or 8 doubles");
    return __builtin_shufflevector(v, v, L, L);
  }
}

// Pivot T applied to the first V vectors of y where lo <= T < hi, then the
// pivots after it; the multipliers go to lu[T]. Unrolled over every pivot
// of a block, so that each one's vector and lane are constants.
template <long T, long V = KB / W>
__attribute__((always_inline)) inline void apply_pivots_in_registers(block_row& y, const double* block, double* lu,
                                                                     int lo, int hi) {
  if constexpr (T < V * W) {
    if (T >= hi) return;
    if (T >= lo) {
      constexpr long qt = T / W;
      constexpr long lt = T % W;
      lu[T] = y.v[qt][lt];
      const vec f = broadcast_lane<lt>(y.v[qt]);
      ivec keep;
      for (long l = 0; l < W; ++l) keep[l] = l == lt ? 0 : -1;
      // The vector that holds the next pivot's multiplier first, so that
      // the chain from multiplier to multiplier does not queue behind the
      // row's other vectors.
      constexpr long next = (T + 1) / W < V ? (T + 1) / W : qt;
#pragma GCC unroll 32
      for (long i = 0; i < V; ++i) {
        const long q = (i + next) % V;
        vec v = y.v[q];
        if (q == qt) v = (vec)((ivec)v & keep);  // +0.0 in lane T
        y.v[q] = v - f * load(block + T * KB + q * W);
      }
    }
    apply_pivots_in_registers<T + 1, V>(y, block, lu, lo, hi);
  }
}

// Brings the block's pivot rows, within the block's columns [i0, i0 + b),
// to the state their own pivots leave them in, recording their multipliers
// in f.lu (below the diagonal) and the reciprocal pivots, and leaving the
// finished rows in f.block as well. Stops at an unusable pivot, leaving its
// row as it was; returns the usable count. In registers, only the first V
// vectors, which hold the block's b columns, take the pivots: the zeros
// past them would stay zeros.
template <long V>
inline int eliminate_block_width(double* const* m, int i0, int b, block_factors& f) {
  alignas(path_row.cache_line_bytes) double y[KB];
  for (int a = 0; a < b && a < rows_ahead; ++a) prefetch_pivot_row(m[i0 + a] + i0, b, f, a);
  for (int a = 0; a < b; ++a) {
    double* row = m[i0 + a] + i0;
    if (a + rows_ahead < b) prefetch_pivot_row(m[i0 + a + rows_ahead] + i0, b, f, a + rows_ahead);
    if constexpr (row_in_registers) {
      block_row r;
      if (b == KB) {
        // Straight from the row: a copy made element by element and read
        // back a vector at a time waits for its stores to leave, as no
        // store forwards into a wider load.
#pragma GCC unroll 32
        for (long q = 0; q < V; ++q) r.v[q] = load(row + q * W);
      } else {
        for (int k = 0; k < KB; ++k) y[k] = k < b ? row[k] : 0.0;
#pragma GCC unroll 32
        for (long q = 0; q < V; ++q) r.v[q] = load(y + q * W);
      }
      apply_pivots_in_registers<0, V>(r, f.block, f.lu + a * max_block_pivots, 0, a);
#pragma GCC unroll 32
      for (long q = 0; q < V; ++q) store(y + q * W, r.v[q]);
      const double p = y[a];
      if (!(__builtin_fabs(p) > pivot_threshold)) return a;  // a NaN pivot is refused too
      const double rp = 1.0 / p;
      f.recip[a] = rp;
      // Column a set to 1.0 in the register that scales it, rather than in
      // y, which the scaling would then read back a vector at a time.
      ivec column;
      for (long l = 0; l < W; ++l) column[l] = l;
      const ivec is_a = column == (ivec{} + (a % W));
      const vec one = vec{} + 1.0;
      double* done = f.block + a * KB;
#pragma GCC unroll 32
      for (long q = 0; q < KB / W; ++q) {
        vec v = q < V ? r.v[q] : vec{};  // the zeros past the block's vectors
        if (q == a / W) v = (vec)(((ivec)v & ~is_a) | ((ivec)one & is_a));
        store(done + q * W, rp * v);
        if (b == KB) store(row + q * W, rp * v);
      }
      if (b != KB) {
        for (int k = 0; k < b; ++k) row[k] = done[k];
      }
      continue;
    } else {
      for (int k = 0; k < KB; ++k) y[k] = k < b ? row[k] : 0.0;
      for (int t = 0; t < a; ++t) f.lu[a * max_block_pivots + t] = apply_pivot_inside(y, f.block + t * KB, t);
    }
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
// eliminate_block left them. The rows' block columns go back to the
// matrix, or, with `into`, row a to into + a * max_block_pivots, for a
// team that runs this while other members still read those columns.
template <long V>
inline void apply_deferred_block_width(double* const* m, int i0, int b, int hc, block_factors& f, double* into) {
  alignas(path_row.cache_line_bytes) double y[KB];
  const auto target = [&](int a) { return into != nullptr ? into + a * max_block_pivots : m[i0 + a] + i0; };
  for (int a = 0; a + 1 < hc && a < rows_ahead; ++a) prefetch_pivot_row(target(a), b, f, a);
  for (int a = 0; a + 1 < hc; ++a) {
    if (a + rows_ahead + 1 < hc) prefetch_pivot_row(target(a + rows_ahead), b, f, a + rows_ahead);
    if constexpr (row_in_registers) {
      block_row r;
#pragma GCC unroll 32
      for (long q = 0; q < V; ++q) r.v[q] = load(f.block + a * KB + q * W);
      apply_pivots_in_registers<0, V>(r, f.block, f.lu + a * max_block_pivots, a + 1, hc);
      if (b == KB) {
        double* row = target(a);
#pragma GCC unroll 32
        for (long q = 0; q < V; ++q) store(row + q * W, r.v[q]);
        continue;
      }
#pragma GCC unroll 32
      for (long q = 0; q < V; ++q) store(y + q * W, r.v[q]);
    } else {
      __builtin_memcpy(y, f.block + a * KB, sizeof y);
      for (int t = a + 1; t < hc; ++t) f.lu[a * max_block_pivots + t] = apply_pivot_inside(y, f.block + t * KB, t);
    }
    double* row = target(a);
    for (int k = 0; k < b; ++k) row[k] = y[k];
  }
}

// The vectors a row of a block of b columns takes the pivots on: a half,
// three quarters or the whole of the padded row, so that the last block of
// an order between multiples of KB does not carry a whole block's padding,
// for three copies of the unrolled code rather than one per width.
inline constexpr long quarter_vectors = KB / W / 4;
static_assert(quarter_vectors > 0 && KB % (4 * W) == 0, "a block's quarters are whole vectors");

inline int eliminate_block(double* const* m, int i0, int b, block_factors& f) {
  if constexpr (row_in_registers) {
    if (b <= 2 * quarter_vectors * W) return eliminate_block_width<2 * quarter_vectors>(m, i0, b, f);
    if (b <= 3 * quarter_vectors * W) return eliminate_block_width<3 * quarter_vectors>(m, i0, b, f);
  }
  return eliminate_block_width<KB / W>(m, i0, b, f);
}

inline void apply_deferred_block(double* const* m, int i0, int b, int hc, block_factors& f, double* into) {
  if constexpr (row_in_registers) {
    if (b <= 2 * quarter_vectors * W) return apply_deferred_block_width<2 * quarter_vectors>(m, i0, b, hc, f, into);
    if (b <= 3 * quarter_vectors * W) return apply_deferred_block_width<3 * quarter_vectors>(m, i0, b, hc, f, into);
  }
  apply_deferred_block_width<KB / W>(m, i0, b, hc, f, into);
}

}  // namespace matrix::detail::MATRIX_PATH
