// A group of consecutive pivots applied to rows in place, a tile of rows x
// vectors at a time held in registers across the whole group: each element
// is read and written once per group rather than once per pivot.
//
// For a row x and pivots g, g + 1, ..., g + count - 1 (pivot t's row p_t
// already as its own pivot leaves it), the plain loop sets f_t = x[g + t] as
// pivots before t left it, clears x[g + t], then applies x[k] = x[k] - f_t *
// p_t[k] to every k. Here the multipliers come first, by those same
// operations on the group's columns alone; then every element gets its
// c - f_t * p_t in ascending t, with the group's column g + t cleared just
// before pivot t's product, so every lane sees the plain loop's sequence.
// The intermediate values of the group's columns that the multipliers were
// read from are computed again in the tile and discarded by the clear, as
// the plain loop discards them.
#pragma once

#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

inline constexpr int group_pivots = path_row.group_pivots;
inline constexpr int group_rows = path_row.group_tile_rows;
inline constexpr int group_vectors = path_row.group_tile_vectors;
static_assert(group_vectors >= 2, "a row's last two vectors share a tile where they overlap");
static_assert(group_rows * group_vectors + group_vectors + 1 <= path_row.vector_registers,
              "a tile's accumulators, one pivot row's vectors and a multiplier fit the registers");

// The pivots of a group: rows[t] is pivot t's row, its pivot in column
// first + t.
struct pivot_group {
  const double* const* rows;
  int first;
  int count;
};

// Where vector q of a row of n >= W doubles starts: the last one ends at the
// row's end and may overlap the one before it. The lanes they share hold the
// same element, given the same operations from the same loaded value, so
// both stores write the same bits, provided both are loaded before either
// is stored (one tile holds both).
inline int vector_start(int q, int n) {
  const int k = q * static_cast<int>(W);
  return k + W <= n ? k : n - static_cast<int>(W);
}

// The multipliers of R rows for the group, f[r * group_pivots + t], each
// by the plain loop's operations on its row's column first + t.
template <int R>
[[gnu::always_inline]] inline void group_multipliers(double* const* x, const pivot_group& g, double* f) {
  for (int t = 0; t < g.count; ++t) {
    const int k = g.first + t;
    double y[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) y[r] = x[r][k];
    for (int s = 0; s < t; ++s) {
      const double p = g.rows[s][k];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) y[r] = y[r] - f[r * group_pivots + s] * p;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) f[r * group_pivots + t] = y[r];
  }
}

// The group on R rows x V vectors (vector q0 on), their multipliers in f.
// Masked where one of the group's columns is among the tile's: that lane is
// cleared just before its own pivot's product.
template <int R, int V, bool masked>
void group_tile(double* const* x, int q0, int n, const pivot_group& g, const double* f) {
  int col[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) col[v] = vector_start(q0 + v, n);
  vec a[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) a[r][v] = load(x[r] + col[v]);
  }
  ivec lane_column[V];
  if constexpr (masked) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      for (int l = 0; l < W; ++l) lane_column[v][l] = col[v] + l;
    }
  }
#pragma GCC unroll 1
  for (int t = 0; t < g.count; ++t) {
    const double* p = g.rows[t];
    vec pv[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) pv[v] = load(p + col[v]);
    if constexpr (masked) {
      const ivec pivot_column = ivec{} + (g.first + t);
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        const ivec keep = lane_column[v] != pivot_column;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[r][v] = (vec)((ivec)a[r][v] & keep);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const double fr = f[r * group_pivots + t];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[r][v] = a[r][v] - fr * pv[v];
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) store(x[r] + col[v], a[r][v]);
  }
}

// The pivot row x of order n: x[i] = 1.0, then x[k] = r * x[k] for k < n,
// element i set in the register that holds it (a vector load right after a
// narrower store to its line would wait for the store).
inline void scale_group_pivot_row(double* x, double r, int n, int i) {
  ivec lane;
  for (int l = 0; l < W; ++l) lane[l] = l;
  int k = 0;
  for (; k + W <= n; k += W) {
    vec v = load(x + k);
    const ivec here = lane == (ivec{} + (i - k));
    v = (vec)(((ivec)v & ~here) | ((ivec)(vec{} + 1.0) & here));
    store(x + k, r * v);
  }
  for (; k < n; ++k) x[k] = r * (k == i ? 1.0 : x[k]);
}

using group_tile_fn = void (*)(double* const*, int, int, const pivot_group&, const double*);

// group_tile for every rows 1..group_rows, vectors 1..group_vectors, masked
// or not: [(R - 1) * group_vectors + V - 1][masked].
template <int I>
constexpr void fill_group_tiles(group_tile_fn (&table)[group_rows * group_vectors][2]) {
  if constexpr (I < group_rows * group_vectors) {
    table[I][0] = group_tile<I / group_vectors + 1, I % group_vectors + 1, false>;
    table[I][1] = group_tile<I / group_vectors + 1, I % group_vectors + 1, true>;
    fill_group_tiles<I + 1>(table);
  }
}

struct group_tile_table {
  group_tile_fn fn[group_rows * group_vectors][2]{};
  constexpr group_tile_table() { fill_group_tiles<0>(fn); }
};
inline constexpr group_tile_table group_tiles{};

template <int R>
inline void group_multipliers_upto(double* const* x, int rows, const pivot_group& g, double* f) {
  if (rows == R) {
    group_multipliers<R>(x, g, f);
  } else if constexpr (R > 1) {
    group_multipliers_upto<R - 1>(x, rows, g, f);
  }
}

// The group on rows x[0 .. count) of order n >= W, none of them a pivot row
// of the group, a chunk of group_rows at a time.
inline void apply_group(double* const* x, int count, int n, const pivot_group& g) {
  if (g.count == 0) return;
  const int vectors = (n + static_cast<int>(W) - 1) / static_cast<int>(W);
  const bool overlap = n % W != 0;
  for (int j = 0; j < count; j += group_rows) {
    const int rows = count - j < group_rows ? count - j : group_rows;
    alignas(64) double f[group_rows * group_pivots];
    group_multipliers_upto<group_rows>(x + j, rows, g, f);
    for (int q = 0; q < vectors;) {
      const int left = vectors - q;
      // The overlapping last vector never starts a tile of its own.
      const int take =
          left > group_vectors ? (left == group_vectors + 1 && overlap ? group_vectors - 1 : group_vectors) : left;
      const int begin = vector_start(q, n), end = vector_start(q + take - 1, n) + static_cast<int>(W);
      const bool masked = g.first < end && g.first + g.count > begin;
      group_tiles.fn[(rows - 1) * group_vectors + take - 1][masked ? 1 : 0](x + j, q, n, g, f);
      q += take;
    }
  }
}

}  // namespace matrix::detail::MATRIX_PATH
