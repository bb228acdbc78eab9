// The tile update alone, in the first-level cache, for the harness: the
// kernel's rate set against the peak of the same vector unit.
#pragma once

#include <cstdint>

#include "kernels/tile_update.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail {
namespace {

// The tile update alone, as the driver runs it on one block: one tile of
// MR x NR elements over a kc = KB pivot panel and its multipliers, all in
// the first-level cache, updated again and again in place. The operands are
// between 1/2 and 1, so every product is normal and the elements drift by
// at most KB per update, far from overflow. The tile's sum goes to a
// volatile so that no update can be dropped.
inline std::int64_t tile_kernel_in_cache(std::int64_t pivot_steps) {
  alignas(path_row.cache_line_bytes) double pivots[KB * NR];
  alignas(path_row.cache_line_bytes) double multipliers[KB * MP];
  alignas(path_row.cache_line_bytes) double
      tile[MR * NR + prefetch_ahead + cache_line_doubles];  // room for the prefetch ahead
  double* c[MR];
  for (long t = 0; t < KB; ++t) {
    for (long q = 0; q < NR; ++q) pivots[t * NR + q] = 0.5 + 0.5 * static_cast<double>((t * 7 + q * 3) % 16) / 16.0;
    for (long r = 0; r < MP; ++r) multipliers[t * MP + r] = 0.5 + static_cast<double>((t + r * 5) % 8) / 16.0;
  }
  for (long r = 0; r < MR; ++r) {
    for (long q = 0; q < NR; ++q) tile[r * NR + q] = static_cast<double>(r + q);
    c[r] = tile + r * NR;
  }
  const std::int64_t updates = pivot_steps / KB > 0 ? pivot_steps / KB : 1;
  for (std::int64_t u = 0; u < updates; ++u) update_tile(static_cast<int>(KB), multipliers, pivots, c);
  double sum = 0.0;
  for (long i = 0; i < MR * NR; ++i) sum = sum + tile[i];
  volatile double sink = sum;
  (void)sink;
  return updates * KB * MR * NR;
}

}  // namespace
}  // namespace matrix::detail
