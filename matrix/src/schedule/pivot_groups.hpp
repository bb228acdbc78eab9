// One matrix at middle orders, where it sits in the first- or second-level
// cache: pivots a group at a time, each other row taking the whole group in
// one pass in registers (kernels/group_tile.hpp), in place; the scratch is
// a copy of the group's pivot rows and its factors, on the stack.
//
// For the group [i0, i0 + c), in the order the plain loop's results need:
//   1. its pivot rows (kernels/group_pivot_rows.hpp): within the group's
//      columns row after row, row i0 + a taking the pivots before its own,
//      then its pivot checked and the row scaled, which settles the
//      multipliers and reciprocals; then all their columns, each row as
//      its own pivot leaves it into the copy, and as the group's later
//      pivots leave it (from those copies, in ascending order) into the
//      matrix;
//   2. every other row takes the c pivots from the copy, multipliers first.
// An unusable pivot at i0 + a stops the group there: the row has taken the
// pivots before it, as in the plain loop, the rows after it in the group
// count as other rows, and the rest runs for the a usable pivots.
#pragma once

#include "invert.hpp"
#include "kernels/group_pivot_rows.hpp"
#include "kernels/group_tile.hpp"

namespace matrix::detail::MATRIX_PATH {

// The largest order the group schedule takes: the copy of a group's pivot
// rows is sized for it.
inline constexpr int largest_group_order = path_row.smallest_blocked_order - 1;

// Groups of twice the row's pivots from smallest_wide_group_order: each
// element of the other rows is loaded and stored once for twice the
// pivots, where the tiles are bound by the instructions around their
// arithmetic (docs/small-matrices.md).
inline constexpr int wide_group_pivots = 2 * group_pivots;
inline constexpr bool has_wide_groups = path_row.smallest_wide_group_order < path_row.smallest_blocked_order;

// Returns the usable pivots, as the plain loop's; W <= n <= largest_group_order.
template <int G>
inline int invert_groups(double* const* m, int n) {
  alignas(64) double kept[G * largest_group_order];
  const double* pivot_rows[G];
  for (int a = 0; a < G; ++a) pivot_rows[a] = kept + (static_cast<long>(a) * n);
  group_factors<G> f;
  for (int i0 = 0; i0 < n; i0 += G) {
    const int c = n - i0 < G ? n - i0 : G;
    factor_group(m, n, i0, c, f);
    group_pivot_rows(m, n, i0, f, kept);
    const pivot_group g{pivot_rows, f.block, i0, f.usable};
    apply_group<G>(m, i0, n, g);
    apply_group<G>(m + i0 + f.touched, n - i0 - f.touched, n, g);
    if (f.usable < c) return i0 + f.usable;
  }
  return n;
}

// The group size by order.
inline int invert_groups_by_order(double* const* m, int n) {
  if constexpr (has_wide_groups) {
    if (n >= path_row.smallest_wide_group_order) return invert_groups<wide_group_pivots>(m, n);
  }
  return invert_groups<group_pivots>(m, n);
}

}  // namespace matrix::detail::MATRIX_PATH
