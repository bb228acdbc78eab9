/*
 * Inverts a matrix in place by Gauss-Jordan elimination without row exchanges, returning the count
 * of usable pivots.
 */
#include <cmath>
#include <cstdint>

#include "fp_environment.hpp"
#include "invert.hpp"
#include "row_table_check.hpp"

namespace matrix {

std::int32_t detail::reference_inversion(double** m, std::int32_t n) {
  std::int32_t i = 0;
  for (; i < n; ++i) {
    double* const pivot_row = m[i];
    // Written so that a NaN pivot is refused too.
    if (!(std::fabs(pivot_row[i]) > pivot_threshold)) return i;
    const double r = 1.0 / pivot_row[i];
    // Storing 1 first makes the scaling leave the reciprocal here: a pivot of 4 ends as 0.25.
    pivot_row[i] = 1.0;
    for (std::int32_t k = 0; k < n; ++k) pivot_row[k] = r * pivot_row[k];
    for (std::int32_t j = 0; j < n; ++j) {
      if (j == i) continue;
      double* const row = m[j];
      const double f = row[i];
      // Cleared once f is saved, so the loop leaves -f * r here: 0 - 2 * 0.25 = -0.5.
      row[i] = 0.0;
      for (std::int32_t k = 0; k < n; ++k) row[k] = row[k] - f * pivot_row[k];
    }
  }
  // Reached with i equal to n; the early return leaves m partly reduced.
  return i;
}

std::int32_t invert_matrix_reference(double** m, std::int32_t n) {
  detail::check_row_table(m, n, "invert_matrix_reference");
  const detail::ieee_environment ieee;
  return detail::reference_inversion(m, n);
}

}  // namespace matrix
