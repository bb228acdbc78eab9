// The panel sweeps: a chunk's multipliers made from, and its panel columns
// rebuilt from, the block's finished own columns, across the chunk's rows
// at once (see schedule/blocked.hpp for the forward and finalise sweeps).
#pragma once

#include "kernels/vector.hpp"

namespace matrix::detail {
namespace {

// The panel sweeps, across the chunk's rows at once (panel[k] holds column
// lo + k of every row, G vectors), in blocks of KR columns held in
// registers, reading the pivot rows' panel columns from their packed copy
// b (b[t * KB + k] is column lo + k of pivot row t).
inline constexpr long G = MP / W;
inline constexpr long KR = path_row.panel_accumulators / G > 0 ? path_row.panel_accumulators / G : 1;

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
}  // namespace
}  // namespace matrix::detail
