// The per-instruction-set builds of the blocked inversion. Only pointers,
// integers and plain structs of doubles cross into them, never vector types,
// since each is compiled for its own instruction set.
#pragma once

#include <cstdint>

namespace matrix::detail {

// The most pivots any path puts in one block.
inline constexpr long max_block_pivots = 64;

// What the phases of one block share: the pivot rows' multipliers (earlier
// pivots below the diagonal, later ones above), reciprocal pivots, and own
// columns as their own pivots leave them (row t at t * the path's block).
struct block_factors {
  alignas(64) double block[max_block_pivots * max_block_pivots];
  double lu[max_block_pivots * max_block_pivots];
  double recip[max_block_pivots];
};

// Room for one thread's working state in the row phase, whichever path's:
// every thread keeps it on its own stack.
struct alignas(64) thread_scratch {
  unsigned char bytes[256 * 1024];
};

// The same declarations in each path's namespace, from one list.
namespace baseline {
#include "path_entries.hpp"
#include "small/small_entries.hpp"
}  // namespace baseline
#if defined(__x86_64__)
namespace avx2 {
#include "path_entries.hpp"         // NOLINT(readability-duplicate-include): declared again, in this namespace
#include "small/small_entries.hpp"  // NOLINT(readability-duplicate-include): declared again, in this namespace
}  // namespace avx2
namespace avx512 {
#include "path_entries.hpp"         // NOLINT(readability-duplicate-include): declared again, in this namespace
#include "small/small_entries.hpp"  // NOLINT(readability-duplicate-include): declared again, in this namespace
}  // namespace avx512
#endif

}  // namespace matrix::detail
