// Dispatch: every entry point reaches a path through its row of the table.
#include "isa/dispatch.hpp"

#include <cstddef>
#include <cstdint>

#include "invert.hpp"
#include "isa/path_functions.hpp"
#include "isa/table.hpp"

namespace matrix {

const char* simd_path_name(simd_path path) {
  return detail::row_of(path).name;
}

bool simd_path_available(simd_path path) {
  return detail::cpu_supports(detail::row_of(path).feature);
}

// Asked on every call (the library keeps no state), so from the most
// preferred row down, stopping at the first the CPU runs: one question on a
// CPU with the widest path, where asking every row cost a quarter of a call
// at n = 3 and 4.
simd_path best_simd_path() {
  for (std::size_t i = detail::isa_row_count; i-- > 0;) {
    if (detail::cpu_supports(detail::isa_rows[i].feature)) return detail::isa_rows[i].path;
  }
  return simd_path::baseline;
}

// Below this order the whole matrix sits in cache and the small-order
// schedule, with no blocking to set up, is the faster one (both give the
// same bits).
std::int32_t smallest_blocked_order(simd_path path) {
  return detail::row_of(path).smallest_blocked_order;
}

std::int64_t run_tile_kernel(simd_path path, std::int64_t pivot_steps) {
  return detail::functions_of(path).run_tile_kernel(pivot_steps);
}

double run_peak_chains(simd_path path, std::int64_t rounds, double factor) {
  return detail::functions_of(path).run_peak_chains(rounds, factor);
}

std::int32_t peak_pairs_per_round(simd_path path) {
  return detail::functions_of(path).peak_pairs_per_round;
}

}  // namespace matrix
