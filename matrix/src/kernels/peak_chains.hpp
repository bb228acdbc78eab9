// The machine's multiply-subtract peak on one core in this path's vector
// unit, for the harness: independent chains of separate vector multiplies
// and subtracts (no fused multiply-add, which the inversion may not use
// either), so the inversion's rate can be put as a fraction of what the
// hardware could do with the same kind of arithmetic.
#pragma once

#include <cstdint>

#include "kernels/vector.hpp"

namespace matrix::detail {
namespace {

// Each round does `peak_chains` multiplies and as many subtracts on 2 *
// peak_chains independent dependency chains: enough to cover a 4-cycle
// latency on two pipes, the widest case among the CPUs this runs on, and
// few enough to stay in registers with the factor and a spare (6 + 6 of 16
// registers, 12 + 12 of 32).
inline constexpr int peak_chains = path_row.vector_registers * 3 / 8;
inline constexpr std::int32_t peak_pairs_per_round = peak_chains * static_cast<std::int32_t>(W);

// The factor is 1.0 passed at run time, so the multiply chains neither fold
// away at compile time nor drift towards subnormals; the subtract chains
// move by whole units and stay far from overflow. The result depends on
// every chain, so no work can be dropped.
inline double run_peak_chains(std::int64_t rounds, double factor) {
  const vec c = vec{} + factor;
  vec m[peak_chains];
  vec a[peak_chains];
#pragma GCC unroll 16
  for (int k = 0; k < peak_chains; ++k) {
    m[k] = vec{} + (1.0 + k);
    a[k] = vec{};
  }
  for (std::int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int k = 0; k < peak_chains; ++k) {
      m[k] = m[k] * c;
      a[k] = a[k] - m[k];
    }
  }
  vec s = a[0];
#pragma GCC unroll 16
  for (int k = 1; k < peak_chains; ++k) s = s + a[k];
  double sum = 0.0;
  for (int l = 0; l < W; ++l) sum = sum + s[l];
  return sum;
}

}  // namespace
}  // namespace matrix::detail
