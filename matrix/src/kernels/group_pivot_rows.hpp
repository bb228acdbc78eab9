// The pivot rows of a group of pivots (schedule/pivot_groups.hpp), steps 1
// and 3 there: first within the group's own columns, one row after another
// (the only chain from pivot to pivot), which settles every multiplier and
// reciprocal; then every column of the rows a tile of vectors at a time,
// with no chain left between rows but the one within the tile.
//
// Row a of the group, as its own pivot leaves it (call it P_a), is the row
// as it stood, given for each earlier pivot t in turn column i0 + t cleared
// and P_t times l[a][t] subtracted, l[a][t] being column i0 + t just before
// its clear; then column i0 + a set to 1.0 and every element times r[a].
// That is the plain loop's sequence for the row up to its own pivot. The
// later pivots of the group then take it, the same way, from P_a, with
// multipliers u[a][t] and the rows P_t, giving the row as the group leaves
// it. The other rows need the P_a, which are kept in a copy.
#pragma once

#include "invert.hpp"
#include "kernels/group_tile.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

static_assert(group_pivots % W == 0, "a group's columns are whole vectors");
static_assert(path_row.group_pivot_row_vectors >= 2, "a row's last two vectors share a tile where they overlap");
static_assert(group_pivots * path_row.group_pivot_row_vectors + 2 <= path_row.vector_registers,
              "the group's rows over a tile of vectors fit the registers");

// The vectors of the G rows of a group that go at once: the row's, or one
// where G rows of them would not fit the registers (groups of 8 on AVX2:
// two vectors spill, and took 1.01 to 1.05 of one's time at 32 to 48 for
// 3 % fewer instructions). Either way the overlapping last vector shares a
// tile of two with the one before it (group_pivot_rows), spills and all.
template <int G>
inline constexpr int pivot_row_vectors = (G * path_row.group_pivot_row_vectors) + 2 <= path_row.vector_registers
                                             ? path_row.group_pivot_row_vectors
                                             : 1;

// The multipliers and reciprocals of a group of G: l[a][t] for t < a,
// u[a][t] for t > a, r[a].
template <int G>
struct group_factors {
  alignas(64) double block[G * G];  // P_a in the group's columns, row a at a * G
  double l[G][G];
  double u[G][G];
  double r[G];
  int usable;   // pivots of the group that are usable
  int touched;  // its rows that step 1 changes: the usable ones and the one that stopped it
};

// Lane l of vector v of a block row.
inline double lane_of(const vec* y, int t) {
  return y[t / W][t % W];
}

inline ivec lane_index() {
  ivec index;
  for (int l = 0; l < W; ++l) index[l] = l;
  return index;
}

// Within the group's columns [i0, i0 + c), c <= G: the
// multipliers, the reciprocals and how many pivots are usable; the row
// that stops the group is left as it was. Rows as the pivots leave them are
// kept a vector at a time, zeros beyond the group's columns.
template <int G>
inline void factor_group(double* const* m, int n, int i0, int c, group_factors<G>& f) {
  constexpr int group_block_vectors = G / static_cast<int>(W);
  vec block[G][group_block_vectors];
  const ivec index = lane_index();
  f.usable = c;
  f.touched = c;
  for (int a = 0; a < c; ++a) {
    vec y[group_block_vectors];
    const double* x = m[i0 + a] + i0;
    if (i0 + G <= n) {
      for (int q = 0; q < group_block_vectors; ++q) y[q] = load(x + q * W);
    } else {
      for (int q = 0; q < group_block_vectors; ++q) {
        for (int l = 0; l < W; ++l) y[q][l] = q * W + l < c ? x[q * W + l] : 0.0;
      }
    }
    for (int t = 0; t < a; ++t) {
      const double ft = lane_of(y, t);
      f.l[a][t] = ft;
      y[t / W] = (vec)((ivec)y[t / W] & (index != (ivec{} + (t % W))));
      for (int q = 0; q < group_block_vectors; ++q) y[q] = y[q] - ft * block[t][q];
    }
    const double p = lane_of(y, a);
    if (!(__builtin_fabs(p) > pivot_threshold)) {  // a NaN pivot is refused too
      f.usable = a;
      f.touched = a + 1;
      break;
    }
    const double r = 1.0 / p;
    f.r[a] = r;
    const ivec here = index == (ivec{} + (a % W));
    y[a / W] = (vec)(((ivec)y[a / W] & ~here) | ((ivec)(vec{} + 1.0) & here));
    for (int q = 0; q < group_block_vectors; ++q) {
      block[a][q] = r * y[q];
      store(f.block + (static_cast<long>(a) * G) + (q * W), block[a][q]);
    }
  }
  // The later pivots' multipliers, each row's from its own P_a.
  for (int a = 0; a + 1 < f.usable; ++a) {
    vec y[group_block_vectors];
    for (int q = 0; q < group_block_vectors; ++q) y[q] = block[a][q];
    for (int t = a + 1; t < f.usable; ++t) {
      const double ft = lane_of(y, t);
      f.u[a][t] = ft;
      y[t / W] = (vec)((ivec)y[t / W] & (index != (ivec{} + (t % W))));
      for (int q = 0; q < group_block_vectors; ++q) y[q] = y[q] - ft * block[t][q];
    }
  }
}

// The group's rows over V vectors from vector q0: P_a into kept (row a at
// a * n, the same columns), and the rows as the whole group leaves them
// into the matrix; the row that stopped the group, if any, as the pivots
// before it leave it. Masked where a group column is among the tile's.
template <int G, int V, bool masked>
void group_pivot_rows_tile(double* const* m, int n, int i0, int q0, const group_factors<G>& f, double* kept) {
  int col[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) col[v] = vector_start(q0 + v, n);
  ivec lane_column[V];
  if constexpr (masked) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      for (int l = 0; l < W; ++l) lane_column[v][l] = col[v] + l;
    }
  }
  const auto clear = [&](vec x, int v, int column) {
    if constexpr (masked) {
      return (vec)((ivec)x & (lane_column[v] != (ivec{} + column)));
    } else {
      return x;
    }
  };
  vec a_[G][V] = {};  // rows past the touched ones are never read
#pragma GCC unroll 8
  for (int a = 0; a < G; ++a) {
    if (a >= f.touched) break;
    const double* x = m[i0 + a];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) a_[a][v] = load(x + col[v]);
#pragma GCC unroll 8
    for (int t = 0; t < a; ++t) {
      const double lt = f.l[a][t];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a_[a][v] = clear(a_[a][v], v, i0 + t) - lt * a_[t][v];
    }
    if (a == f.usable) break;
    const double r = f.r[a];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      vec y = a_[a][v];
      if constexpr (masked) {
        const ivec here = lane_column[v] == (ivec{} + (i0 + a));
        y = (vec)(((ivec)y & ~here) | ((ivec)(vec{} + 1.0) & here));
      }
      a_[a][v] = r * y;
      if constexpr (masked) {
        // The later pivots' columns as +0.0 in the copy (see pivot_group).
        const ivec later = (lane_column[v] > (ivec{} + (i0 + a))) & (lane_column[v] < (ivec{} + (i0 + f.usable)));
        store(kept + (static_cast<long>(a) * n) + col[v], (vec)((ivec)a_[a][v] & ~later));
      } else {
        store(kept + (static_cast<long>(a) * n) + col[v], a_[a][v]);
      }
    }
  }
#pragma GCC unroll 8
  for (int a = 0; a < G; ++a) {
    if (a >= f.touched) break;
    double* x = m[i0 + a];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      vec y = a_[a][v];
#pragma GCC unroll 8
      for (int t = a + 1; t < G; ++t) {
        if (t >= f.usable) break;
        y = clear(y, v, i0 + t) - f.u[a][t] * a_[t][v];
      }
      store(x + col[v], y);
    }
  }
}

// Every column of the group's rows, a tile of vectors at a time.
template <int G>
inline void group_pivot_rows(double* const* m, int n, int i0, const group_factors<G>& f, double* kept) {
  constexpr int most = pivot_row_vectors<G>;
  static_assert(most == 1 || most == 2, "tiles of one or two vectors");
  const int vectors = (n + static_cast<int>(W) - 1) / static_cast<int>(W);
  const bool overlap = n % W != 0;
  for (int q = 0; q < vectors;) {
    const int left = vectors - q;
    int take = left < most ? left : most;
    // The overlapping last vector never takes a tile of its own: it shares
    // one with the vector before it, both loaded before either is stored
    // (a tile of two, then, even where the rows go a vector at a time).
    if (overlap && left - take == 1) take = take > 1 ? take - 1 : 2;
    const int begin = vector_start(q, n), end = vector_start(q + take - 1, n) + static_cast<int>(W);
    const bool masked = i0 < end && i0 + f.touched > begin;
    if (take == 2) {
      if (masked) {
        group_pivot_rows_tile<G, 2, true>(m, n, i0, q, f, kept);
      } else {
        group_pivot_rows_tile<G, 2, false>(m, n, i0, q, f, kept);
      }
    } else if (masked) {
      group_pivot_rows_tile<G, 1, true>(m, n, i0, q, f, kept);
    } else {
      group_pivot_rows_tile<G, 1, false>(m, n, i0, q, f, kept);
    }
    q += take;
  }
}

}  // namespace matrix::detail::MATRIX_PATH
