// A batch of matrices of one order, in the vector unit of the path being
// compiled: count >= 1 matrices of order n >= 1; pivots may be null.
#pragma once

#include <cstdint>

#include "kernels/vector.hpp"
#include "schedule/blocked.hpp"
#include "schedule/lane_batch.hpp"
#include "schedule/register_lanes.hpp"
#include "schedule/small_order.hpp"

namespace matrix::detail::MATRIX_PATH {

// The lanes' frame holds their interleaved scratch (some 32 KiB): kept out
// of the caller's, so that the blocked inversion, which takes most of the
// stated stack bound itself, does not stand on top of it where a compiler
// would otherwise inline the lanes there (Clang did).
[[gnu::noinline]] inline void invert_batch_in_lanes(double** const* ms, std::int32_t count, std::int32_t n,
                                                    std::int32_t* pivots) {
  invert_small_batch(ms, count, n, pivots);
}

// Every matrix of a batch as its own call would leave it: the lanes up to
// the row's largest_lane_order, beyond it each matrix's own schedule, the
// small one or the blocked one as dispatch would choose.
inline void invert_batch_matrices(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots) {
  if (n <= largest_lane_order) {
    invert_batch_in_lanes(ms, count, n, pivots);
    return;
  }
  for (std::int32_t b = 0; b < count; ++b) {
    const std::int32_t used =
        n < path_row.smallest_blocked_order ? invert_small_matrix(ms[b], n) : invert_blocked_matrix(ms[b], n);
    if (pivots != nullptr) pivots[b] = used;
  }
}

}  // namespace matrix::detail::MATRIX_PATH
