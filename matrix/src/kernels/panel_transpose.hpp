// Moving a chunk's panel columns between its rows and the packed panel the
// sweeps work on: transposed a vector block at a time, or, between the
// column sweeps of a wide matrix, stashed in the rows as the panel itself.
#pragma once

#include "kernels/vector.hpp"

namespace matrix::detail {
namespace {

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
}  // namespace
}  // namespace matrix::detail
