// Dispatch: every entry point reaches a path through its row of the table.
#include "isa/dispatch.hpp"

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

simd_path best_simd_path() {
  simd_path best = simd_path::baseline;
  for (const detail::isa_row& row : detail::isa_rows) {
    if (detail::cpu_supports(row.feature)) best = row.path;
  }
  return best;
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
