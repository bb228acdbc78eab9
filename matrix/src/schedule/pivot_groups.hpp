// One matrix at middle orders, where it sits in the first- or second-level
// cache: pivots a group at a time, each row taking the whole group in one
// pass in registers (kernels/group_tile.hpp), in place, with no packing and
// no scratch beyond a tile's multipliers.
//
// For the group [i0, i0 + c), in the order the plain loop's results need:
//   1. its pivot rows, in turn: row i0 + a takes the group's pivots before
//      its own (rows already done), then its pivot is checked and the row
//      scaled, which leaves it as its own pivot leaves it in the plain loop;
//   2. every other row takes the c pivots, multipliers first;
//   3. the pivot rows take the group's later pivots, row i0 + a those after
//      a, in ascending a, so that each still reads the later rows as step 1
//      left them.
// An unusable pivot at i0 + a stops the group there: the row has taken the
// pivots before it, as in the plain loop, the rows after it in the group
// count as other rows, and steps 2 and 3 run for the a usable pivots.
#pragma once

#include "invert.hpp"
#include "kernels/group_tile.hpp"

namespace matrix::detail::MATRIX_PATH {

// Returns the usable pivots, as the plain loop's; n >= W.
inline int invert_groups(double* const* m, int n) {
  const double* pivot_rows[group_pivots];
  for (int i0 = 0; i0 < n; i0 += group_pivots) {
    const int c = n - i0 < group_pivots ? n - i0 : group_pivots;
    int usable = 0;
    for (; usable < c; ++usable) {
      double* const row = m[i0 + usable];
      apply_group(&row, 1, n, {pivot_rows, i0, usable});
      const double p = row[i0 + usable];
      if (!(__builtin_fabs(p) > pivot_threshold)) break;
      scale_group_pivot_row(row, 1.0 / p, n, i0 + usable);
      pivot_rows[usable] = row;
    }
    // The rows of step 1: the usable ones and the one that stopped it.
    const int touched = usable < c ? usable + 1 : c;
    const pivot_group g{pivot_rows, i0, usable};
    apply_group(m, i0, n, g);
    apply_group(m + i0 + touched, n - i0 - touched, n, g);
    for (int a = 0; a + 1 < usable; ++a)
      apply_group(m + i0 + a, 1, n, {pivot_rows + a + 1, i0 + a + 1, usable - a - 1});
    if (usable < c) return i0 + usable;
  }
  return n;
}

}  // namespace matrix::detail::MATRIX_PATH
