// Batches of the smallest orders with the lanes' matrices held in
// registers: G groups of W matrices, element (i, k) of a group one vector,
// every pivot step unrolled, in the vector unit of the path being compiled.
//
// The operations are those of invert_lanes, lane by lane the plain loop's;
// the groups are independent, so the divisions and the short dependency
// chain of each pivot step overlap between them. A lane whose pivot is
// unusable sends its groups back, untouched, to invert_lanes, which stops
// it at that step: handling the stop here would need every register's
// value at every step, and the compiler then keeps them all in memory.
#pragma once

#include <cstdint>

#include "invert.hpp"
#include "kernels/lane_slots.hpp"
#include "kernels/vector.hpp"
#include "schedule/lane_batch.hpp"
#include "schedule/small_order.hpp"

namespace matrix::detail::MATRIX_PATH {

template <int N, int G>
struct fixed_lanes {
  static constexpr unsigned all_lanes = (1u << W) - 1u;
  vec a[G][N][N];
  unsigned live[G];  // the lanes that hold a matrix, not the identity

  // Columns [c, c + W) of row i of the group's lanes, a packed transpose
  // (kernels/lane_slots.hpp) where the order is short of a vector.
  template <int c>
  [[gnu::always_inline]] void gather_columns(int g, int i, const double* const (&rows)[W]) {
    constexpr int width = N - c < W ? N - c : static_cast<int>(W);
    vec v[slot_lanes(width)];
    gather_packed_columns<width>(rows, c, v);
#pragma GCC unroll 8
    for (int t = 0; t < width; ++t) a[g][i][c + t] = v[t];
    if constexpr (c + W < N) gather_columns<c + W>(g, i, rows);
  }

  template <int c>
  [[gnu::always_inline]] void scatter_columns(int g, int i, double* const (&rows)[W], unsigned lanes) {
    constexpr int width = N - c < W ? N - c : static_cast<int>(W);
    constexpr int S = slot_lanes(width);
    vec v[S];
#pragma GCC unroll 8
    for (int t = 0; t < S; ++t) v[t] = t < width ? a[g][i][c + t] : vec{};
    transpose_slots<S>(v);
#pragma GCC unroll 8
    for (int l = 0; l < S; ++l) store_packed<S, width>(rows, l, c, v[l], lanes);
    if constexpr (c + W < N) scatter_columns<c + W>(g, i, rows, lanes);
  }

  // Lanes past count read matrix 0 and are then made the identity.
  [[gnu::always_inline]] void gather(double* const* const* ms, int count) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < N; ++i) {
        const double* rows[W];
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) rows[l] = ms[g * W + l < count ? g * W + l : 0][i];
        gather_columns<0>(g, i, rows);
      }
      const int here = count - g * static_cast<int>(W);
      live[g] = here >= W ? (1u << W) - 1u : here > 0 ? (1u << here) - 1u : 0u;
      if (live[g] != (1u << W) - 1u) {
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) {
          if ((live[g] >> l & 1u) != 0) continue;
#pragma GCC unroll 16
          for (int i = 0; i < N; ++i) {
#pragma GCC unroll 16
            for (int k = 0; k < N; ++k) a[g][i][k] = with_lane(a[g][i][k], l, i == k ? 1.0 : 0.0);
          }
        }
      }
    }
  }

  [[gnu::always_inline]] void scatter(double* const* const* ms, int count) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < N; ++i) {
        double* rows[W];
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) rows[l] = g * W + l < count ? ms[g * W + l][i] : nullptr;
        // A whole group, the common case, stores every lane unchecked.
        if (live[g] == all_lanes) {
          scatter_columns<0>(g, i, rows, all_lanes);
        } else {
          scatter_columns<0>(g, i, rows, live[g]);
        }
      }
    }
  }

  // Pivots I, I + 1, ...: false, with nothing stored, where a lane has an
  // unusable one.
  template <int I>
  [[gnu::always_inline]] bool steps() {
    const vec threshold = vec{} + pivot_threshold;
    const ivec magnitude = ivec{} + 0x7FFFFFFFFFFFFFFFLL;
    ivec unusable = ivec{};
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) unusable |= ~(ivec)((vec)((ivec)a[g][I][I] & magnitude) > threshold);
    // The identity lanes (past count) have pivot 1, so an unusable lane
    // holds a matrix.
    if (any_lane(unusable)) return false;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const vec r = 1.0 / a[g][I][I];
      a[g][I][I] = vec{} + 1.0;
#pragma GCC unroll 16
      for (int k = 0; k < N; ++k) a[g][I][k] = r * a[g][I][k];
    }
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
      if (j == I) continue;
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const vec f = a[g][j][I];
        a[g][j][I] = vec{};
#pragma GCC unroll 16
        for (int k = 0; k < N; ++k) a[g][j][k] = a[g][j][k] - f * a[g][I][k];
      }
    }
    if constexpr (I + 1 < N) {
      return steps<I + 1>();
    } else {
      return true;
    }
  }
};

// The groups of a set where a lane stops, each in the scratch: rare, so
// kept out of line, and at whatever order.
[[gnu::noinline, gnu::cold]] inline void invert_lanes_apart(double* const* const* ms, int count, int n,
                                                            std::int32_t* pivots) {
  lane_scratch s;
  for (int first = 0; first < count; first += W) {
    const int lanes = count - first < W ? count - first : static_cast<int>(W);
    invert_lanes<0>(ms + first, lanes, n, pivots != nullptr ? pivots + first : nullptr, s);
  }
}

// One group's rows taken one at a time, each held in registers through
// every pivot it can take at once. Row j's element k sees pivots 0 .. n - 1
// in order, and pivot i reads row i only as it stands once scaled, so the
// plain loop's operations need each row to pass twice: first through the
// pivots before its own and its own scaling, which makes it pivot row j,
// kept on the stack, then, once every pivot row is known, through the
// pivots after its own. Each element is stored twice (pivot row, then its
// matrix), where the pivot-at-a-time schedule at n = 8 keeps the whole group
// on the stack and stores it again at every pivot; the pivot rows are read
// as the products' operands, and Zen 3 loads two or three vectors a cycle
// but stores one.
//
// A row's columns go in and out of the lanes a vector's width at a time,
// and where fewer are left, lane_short_block_columns at a time (the row's):
// on vectors of 8 the transpose of 5 to 7 columns is that of 8, three
// steps on 8 vectors, where 4 and the rest take two steps on 4 and one or
// two on the rest (isa/table.hpp).
constexpr int block_columns(int left) {
  return left >= W                                  ? static_cast<int>(W)
         : left < path_row.lane_short_block_columns ? left
                                                    : path_row.lane_short_block_columns;
}

template <int N>
struct streamed_lanes {
  static constexpr unsigned all_lanes = (1u << W) - 1u;
  vec p[N][N];  // pivot row i as pivot i left it: the multiplies' operands

  template <int c>
  [[gnu::always_inline]] static void gather_columns(vec (&x)[N], const double* const (&rows)[W]) {
    constexpr int width = block_columns(N - c);
    vec v[slot_lanes(width)];
    gather_packed_columns<width>(rows, c, v);
#pragma GCC unroll 8
    for (int t = 0; t < width; ++t) x[c + t] = v[t];
    if constexpr (c + width < N) gather_columns<c + width>(x, rows);
  }

  template <int c>
  [[gnu::always_inline]] static void scatter_columns(const vec (&x)[N], double* const (&rows)[W], unsigned lanes) {
    constexpr int width = block_columns(N - c);
    constexpr int S = slot_lanes(width);
    vec v[S];
#pragma GCC unroll 8
    for (int t = 0; t < S; ++t) v[t] = t < width ? x[c + t] : vec{};
    transpose_slots<S>(v);
#pragma GCC unroll 8
    for (int l = 0; l < S; ++l) store_packed<S, width>(rows, l, c, v[l], lanes);
    if constexpr (c + width < N) scatter_columns<c + width>(x, rows, lanes);
  }

  // Pivot i on the row in x, as update_row does it.
  [[gnu::always_inline]] void take_pivot(vec (&x)[N], int i) const {
    const vec f = x[i];
    x[i] = vec{};
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) x[k] = x[k] - f * p[i][k];
  }

  // Rows 0 .. N - 1 made pivot rows in turn: false, with nothing stored to
  // the matrices, where a lane has an unusable pivot. Lanes past count read
  // matrix 0 and are made the identity.
  [[gnu::always_inline]] bool pivot_rows(double* const* const* ms, int count, unsigned live) {
    const vec threshold = vec{} + pivot_threshold;
    const ivec magnitude = ivec{} + 0x7FFFFFFFFFFFFFFFLL;
    // Clang cannot unroll the rows here either and says so as an error.
#if !defined(__clang__)
#pragma GCC unroll 16
#endif
    for (int j = 0; j < N; ++j) {
      const double* rows[W];
#pragma GCC unroll 8
      for (int l = 0; l < W; ++l) rows[l] = ms[l < count ? l : 0][j];
      vec x[N];
      gather_columns<0>(x, rows);
      if (live != all_lanes) {
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) {
          if ((live >> l & 1u) != 0) continue;
#pragma GCC unroll 16
          for (int k = 0; k < N; ++k) x[k] = with_lane(x[k], l, j == k ? 1.0 : 0.0);
        }
      }
#pragma GCC unroll 16
      for (int i = 0; i < j; ++i) take_pivot(x, i);
      // The identity lanes have pivot 1, so an unusable lane holds a matrix.
      if (any_lane(~(ivec)((vec)((ivec)x[j] & magnitude) > threshold))) return false;
      const vec r = 1.0 / x[j];
      x[j] = vec{} + 1.0;
#pragma GCC unroll 16
      for (int k = 0; k < N; ++k) p[j][k] = r * x[k];
      settle();
    }
    return true;
  }

  // Each pivot row through the pivots after its own, to its matrices.
  [[gnu::always_inline]] void finish_rows(double* const* const* ms, int count, unsigned live) {
    // Clang, with the sanitizers' checks in the body, cannot unroll the rows
    // and says so as an error; GCC's code is the one measured.
#if !defined(__clang__)
#pragma GCC unroll 16
#endif
    for (int j = 0; j < N; ++j) {
      vec x[N];
#pragma GCC unroll 16
      for (int k = 0; k < N; ++k) x[k] = p[j][k];
#pragma GCC unroll 16
      for (int i = j + 1; i < N; ++i) take_pivot(x, i);
      double* rows[W];
#pragma GCC unroll 8
      for (int l = 0; l < W; ++l) rows[l] = l < count ? ms[l][j] : nullptr;
      // A whole group, the common case, stores every lane unchecked.
      if (live == all_lanes) {
        scatter_columns<0>(x, rows, all_lanes);
      } else {
        scatter_columns<0>(x, rows, live);
      }
      settle();
    }
  }

  // Without it GCC holds the pivot rows' n x n vectors as values of their own
  // across the unrolled rows, and spills them.
  [[gnu::always_inline]] void settle() const {
    asm volatile("" : : "r"(p) : "memory");
  }
};

// Up to W matrices of order N by rows streamed through the pivots.
template <int N>
inline void invert_streamed_lanes(double* const* const* ms, int count, std::int32_t* pivots) {
  const unsigned live = count >= W ? (1u << W) - 1u : (1u << count) - 1u;
  streamed_lanes<N> x;
  if (!x.pivot_rows(ms, count, live)) {
    invert_lanes_apart(ms, count, N, pivots);
    return;
  }
  x.finish_rows(ms, count, live);
  if (pivots != nullptr) {
    for (int b = 0; b < count; ++b) pivots[b] = N;
  }
}

// A whole set of G groups (G * W matrices, none past the batch's count) by
// rows streamed through the pivots, as streamed_lanes takes one group. With
// every pivot taken at once, all of a step's work waits for its division
// and scaling; here row j + 1's products with the pivots before j need only
// rows already known, so they overlap pivot j's division, and the second
// pass, with every pivot row known, has no chain from row to row at all.
// Each group's row goes through in turn, its pivot divided before the
// check of every group's: the quotients only reach the stack, and the
// registers then hold one group's row at a time.
template <int N, int G>
struct streamed_set {
  vec p[G][N][N];  // pivot row i of group g as pivot i left it

  // Columns lane_set_gather_columns at a time at most (the row's): on
  // vectors of 4, two, where the loads put rows l and l + 2 in the halves
  // of one vector, which leaves the transpose its unpacks and none of the
  // permutes across halves (0.95 to 0.96 of the time of whole rows at
  // n = 3, 0.995 at 4, medians of 400 ratios in one process). Going out,
  // pairs measured no faster than whole rows.
  template <int c>
  [[gnu::always_inline]] static void gather_columns(vec (&x)[N], const double* const (&rows)[W]) {
    constexpr int block = block_columns(N - c);
    constexpr int width = block < path_row.lane_set_gather_columns ? block : path_row.lane_set_gather_columns;
    vec v[slot_lanes(width)];
    gather_packed_columns<width>(rows, c, v);
#pragma GCC unroll 8
    for (int t = 0; t < width; ++t) x[c + t] = v[t];
    if constexpr (c + width < N) gather_columns<c + width>(x, rows);
  }

  [[gnu::always_inline]] void take_pivot(vec (&x)[N], int g, int i) const {
    const vec f = x[i];
    x[i] = vec{};
#pragma GCC unroll 16
    for (int k = 0; k < N; ++k) x[k] = x[k] - f * p[g][i][k];
  }

  // Rows 0 .. N - 1 made pivot rows in turn: false, with nothing stored to
  // the matrices, where a lane has an unusable pivot.
  [[gnu::always_inline]] bool pivot_rows(double* const* const* ms) {
    const vec threshold = vec{} + pivot_threshold;
    const ivec magnitude = ivec{} + 0x7FFFFFFFFFFFFFFFLL;
    // Clang cannot unroll the rows here either and says so as an error.
#if !defined(__clang__)
#pragma GCC unroll 16
#endif
    for (int j = 0; j < N; ++j) {
      ivec unusable = ivec{};
      // Nor, with the sanitizers' instrumentation, the groups and lanes.
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (int g = 0; g < G; ++g) {
        const double* rows[W];
#if !defined(__clang__)
#pragma GCC unroll 8
#endif
        for (int l = 0; l < W; ++l) rows[l] = ms[g * W + l][j];
        vec x[N];
        gather_columns<0>(x, rows);
#pragma GCC unroll 16
        for (int i = 0; i < j; ++i) take_pivot(x, g, i);
        unusable |= ~(ivec)((vec)((ivec)x[j] & magnitude) > threshold);
        const vec r = 1.0 / x[j];
        x[j] = vec{} + 1.0;
#pragma GCC unroll 16
        for (int k = 0; k < N; ++k) p[g][j][k] = r * x[k];
      }
      if (any_lane(unusable)) return false;
      settle();
    }
    return true;
  }

  // Each pivot row through the pivots after its own, to its matrices.
  [[gnu::always_inline]] void finish_rows(double* const* const* ms) {
#if !defined(__clang__)
#pragma GCC unroll 16
#endif
    for (int j = 0; j < N; ++j) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        vec x[N];
#pragma GCC unroll 16
        for (int k = 0; k < N; ++k) x[k] = p[g][j][k];
#pragma GCC unroll 16
        for (int i = j + 1; i < N; ++i) take_pivot(x, g, i);
        double* rows[W];
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) rows[l] = ms[g * W + l][j];
        streamed_lanes<N>::template scatter_columns<0>(x, rows, streamed_lanes<N>::all_lanes);
      }
      settle();
    }
  }

  // As in streamed_lanes: the pivot rows stay in memory, read as operands.
  [[gnu::always_inline]] void settle() const {
    asm volatile("" : : "r"(p) : "memory");
  }
};

template <int N, int G>
inline void invert_streamed_set(double* const* const* ms, std::int32_t* pivots) {
  constexpr int count = G * static_cast<int>(W);
  streamed_set<N, G> x;
  if (!x.pivot_rows(ms)) {
    invert_lanes_apart(ms, count, N, pivots);
    return;
  }
  x.finish_rows(ms);
  if (pivots != nullptr) {
    for (int b = 0; b < count; ++b) pivots[b] = N;
  }
}

// Up to G * W matrices of order N; C of them where C > 0, so that a whole
// set has code of its own, with no lane checked against the count and no
// identity lane, which also leaves the compiler fewer values to keep
// across the steps.
template <int N, int G, int C = 0>
inline void invert_fixed_lanes(double* const* const* ms, int count_given, std::int32_t* pivots) {
  const int count = C > 0 ? C : count_given;
  fixed_lanes<N, G> x;
  x.gather(ms, count);
  if (!x.template steps<0>()) {
    invert_lanes_apart(ms, count, N, pivots);
    return;
  }
  x.scatter(ms, count);
  if (pivots != nullptr) {
    for (int b = 0; b < count; ++b) pivots[b] = N;
  }
}

// The orders whose lanes are held in registers, and how, all the row's
// (isa/table.hpp, where its comment gives what was measured): two groups of
// W matrices taken together where a group's matrices are few vectors, so
// that the divisions and the short chain of each step overlap between them;
// whole sets of those given code of their own, with no lane checked against
// the count and no identity lane, which also leaves the compiler fewer
// values to keep across the steps; and from smallest_lane_stream_order
// the rows streamed through the pivots, whole sets by streamed_set and the
// rest by streamed_lanes, rather than every pivot taken at once.
inline constexpr int largest_register_lane_order = path_row.largest_register_lane_order;
constexpr int register_lane_groups(int n) {
  return n <= path_row.largest_paired_lane_order ? 2 : 1;
}

constexpr bool whole_sets_apart(int n) {
  return n <= path_row.largest_whole_set_order;
}

constexpr bool streamed_rows(int n) {
  return n >= path_row.smallest_lane_stream_order && !whole_sets_apart(n) && register_lane_groups(n) == 1;
}

constexpr bool streamed_sets(int n) {
  return n >= path_row.smallest_lane_stream_order && whole_sets_apart(n);
}

// count >= 1 matrices of order n >= 1; pivots may be null.
template <int N>
inline void invert_register_lanes(double* const* const* ms, int count, std::int32_t* pivots) {
  constexpr int G = register_lane_groups(N);
  constexpr int group = G * static_cast<int>(W);
  int first = 0;
  if constexpr (streamed_rows(N)) {
    for (; first < count; first += W) {
      const int lanes = count - first < W ? count - first : static_cast<int>(W);
      invert_streamed_lanes<N>(ms + first, lanes, pivots != nullptr ? pivots + first : nullptr);
    }
    return;
  }
  if constexpr (streamed_sets(N)) {
    for (; first + group <= count; first += group) {
      invert_streamed_set<N, G>(ms + first, pivots != nullptr ? pivots + first : nullptr);
    }
  } else if constexpr (whole_sets_apart(N)) {
    for (; first + group <= count; first += group) {
      invert_fixed_lanes<N, G, group>(ms + first, group, pivots != nullptr ? pivots + first : nullptr);
    }
  }
  // What is left of a pair of groups, a group at a time where the row says
  // so, by one group's code.
  if constexpr (G == 2 && path_row.lane_leftovers_by_group != 0) {
    for (; first < count; first += W) {
      const int lanes = count - first < W ? count - first : static_cast<int>(W);
      std::int32_t* const here = pivots != nullptr ? pivots + first : nullptr;
      if constexpr (N >= path_row.smallest_lane_stream_order) {
        invert_streamed_lanes<N>(ms + first, lanes, here);
      } else {
        invert_fixed_lanes<N, 1>(ms + first, lanes, here);
      }
    }
    return;
  }
  for (; first < count; first += group) {
    const int lanes = count - first < group ? count - first : group;
    invert_fixed_lanes<N, G>(ms + first, lanes, pivots != nullptr ? pivots + first : nullptr);
  }
}

template <int N>
inline void invert_register_lanes_upto(double* const* const* ms, int count, int n, std::int32_t* pivots) {
  if (n == N) return invert_register_lanes<N>(ms, count, pivots);
  if constexpr (N > 1) invert_register_lanes_upto<N - 1>(ms, count, n, pivots);
}

inline void invert_small_batch(double* const* const* ms, int count, int n, std::int32_t* pivots) {
  if (n <= largest_register_lane_order) {
    invert_register_lanes_upto<largest_register_lane_order>(ms, count, n, pivots);
    return;
  }
  lane_scratch s;
  for (int first = 0; first < count; first += W) {
    const int lanes = count - first < W ? count - first : static_cast<int>(W);
    invert_lanes_upto<largest_lane_order, largest_register_lane_order + 1>(
        ms + first, lanes, n, pivots != nullptr ? pivots + first : nullptr, s);
  }
}

}  // namespace matrix::detail::MATRIX_PATH
