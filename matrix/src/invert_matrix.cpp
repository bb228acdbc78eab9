// The single-threaded entry points: on a given path, and dispatched to the
// widest path the CPU runs; below the path's blocked order its small-order
// schedule, the blocked inversion from it on.
#include <cstdint>

#include "fp_environment.hpp"
#include "invert.hpp"
#include "isa/dispatch.hpp"
#include "matrix/matrix.hpp"
#include "row_table_check.hpp"

namespace matrix {

namespace {

// The schedule the order calls for on the path; `entry` names the caller in
// the debug build's row-table message.
std::int32_t invert_on_path(simd_path path, double** m, std::int32_t n, const char* entry) {
  if (n <= 0) return 0;
  detail::check_row_table(m, n, entry);
  const detail::ieee_environment ieee;
  if (n < smallest_blocked_order(path)) return detail::functions_of(path).invert_small(m, n);
  return detail::functions_of(path).invert_blocked(m, n);
}

}  // namespace

std::int32_t invert_matrix_on(simd_path path, double** m, std::int32_t n) {
  return invert_on_path(path, m, n, "invert_matrix_on");
}

std::int32_t try_invert_matrix(double** m, std::int32_t n) {
  if (n <= 0) return 0;
  return invert_on_path(best_simd_path(), m, n, "invert_matrix");
}

void invert_matrix(double** m, std::int32_t n) {
  static_cast<void>(try_invert_matrix(m, n));
}

}  // namespace matrix
