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

#include "kernels/panel_transpose.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

inline constexpr int group_pivots = path_row.group_pivots;
inline constexpr int group_rows = path_row.group_tile_rows;
inline constexpr int group_vectors = path_row.group_tile_vectors;
static_assert(group_vectors >= 2, "a row's last two vectors share a tile where they overlap");
// Where a row has exactly last_group_vectors vectors left (and that is
// more than group_vectors), one tile takes them all rather than a tile of
// group_vectors and a narrower one, whose pivot-row loads and broadcasts
// serve fewer pairs each. (AVX2's 4 x 3 keeps one of its 12 accumulators
// on the stack, the product needing a 17th register, and is still faster:
// its row in isa/table.hpp.)
inline constexpr int last_group_vectors = path_row.group_last_tile_vectors;
static_assert(last_group_vectors == group_vectors || last_group_vectors == group_vectors + 1,
              "the last tile is as wide as the others, or one vector wider");
inline constexpr int widest_group_vectors = last_group_vectors;
static_assert(group_rows * widest_group_vectors + widest_group_vectors + 1 <= path_row.vector_registers,
              "a tile's accumulators, one pivot row's vectors and a multiplier fit the registers");

// The pivots of a group of G: rows[t] is pivot t's row as its own pivot
// leaves it, its pivot in column first + t, except that its columns
// first + s for s > t hold +0.0: the plain loop subtracts pivot t's product
// from them before their own pivot clears them, so it never shows in a
// result. They are in block[t * G + s] as they stand, where the
// multipliers need them. The tiles take any G: they read only the rows.
struct pivot_group {
  const double* const* rows;
  const double* block;
  int first;
  int count;
};

// The multipliers of a chunk of rows are f[t * group_chunk_rows + r]: a vector of
// W rows' multipliers of one pivot where the group is a vector's columns.
inline constexpr int group_chunk_rows = group_pivots == W ? static_cast<int>(W) : group_rows;
static_assert(group_chunk_rows % group_rows == 0, "a chunk is whole tiles of rows");

// Where vector q of a row of n >= W doubles starts: the last one ends at the
// row's end and may overlap the one before it. The lanes they share hold the
// same element, given the same operations from the same loaded value, so
// both stores write the same bits, provided both are loaded before either
// is stored (one tile holds both).
inline int vector_start(int q, int n) {
  const int k = q * static_cast<int>(W);
  return k + W <= n ? k : n - static_cast<int>(W);
}

// The multipliers of rows x[0 .. rows) for a group of G pivots (block rows
// G apart), by the plain loop's operations on the group's columns: f_t is
// column first + t once pivots before t are applied. Whether all are
// finite. A whole chunk of W rows and a whole group go a vector of rows at
// a time, the group's columns transposed a W x W block at a time.
template <int G>
inline bool group_multipliers(double* const* x, int rows, const pivot_group& g, double* f) {
  bool finite = true;
  if constexpr (group_chunk_rows == W && G % W == 0) {
    if (rows == W && g.count == G) {
      vec y[G];
#pragma GCC unroll 8
      for (int b = 0; b < G; b += W) {
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) y[b + r] = load(x[r] + g.first + b);
        transpose(y + b);  // y[t]: column first + t of every row
      }
      ivec bad = {};
#pragma GCC unroll 16
      for (int t = 0; t < G; ++t) {
#pragma GCC unroll 16
        for (int s = 0; s < t; ++s) y[t] = y[t] - y[s] * g.block[s * G + t];
        store(f + (static_cast<long>(t) * group_chunk_rows), y[t]);
        bad |= (y[t] - y[t]) != vec{};  // NaN where infinite or NaN
      }
      for (int l = 0; l < W; ++l) finite = finite && bad[l] == 0;
      return finite;
    }
  }
  for (int t = 0; t < g.count; ++t) {
    const int k = g.first + t;
    for (int r = 0; r < rows; ++r) {
      double y = x[r][k];
      for (int s = 0; s < t; ++s) y = y - f[s * group_chunk_rows + r] * g.block[s * G + t];
      f[t * group_chunk_rows + r] = y;
      finite = finite && y - y == 0.0;
    }
  }
  return finite;
}

// How a tile meets the group's columns: not at all; with every multiplier
// finite, so that those columns may start at +0.0 (which the zeros of the
// pivot rows keep until each column's own pivot, as the plain loop's clear
// would leave it); or otherwise, each column cleared just before its own
// pivot's product, as the plain loop does (a product of an infinite or NaN
// multiplier and a zero is NaN).
enum class group_columns { none, zeroed, cleared };

// The group on R rows x V vectors (vector q0 on), their multipliers from f.
template <int R, int V, group_columns kind>
void group_tile(double* const* x, int q0, int n, const pivot_group& g, const double* f) {
  int col[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) col[v] = vector_start(q0 + v, n);
  ivec lane_column[V];
  if constexpr (kind != group_columns::none) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      for (int l = 0; l < W; ++l) lane_column[v][l] = col[v] + l;
    }
  }
  // The rows' addresses read once: the stores below may alias x as far as
  // the compiler knows, and it would read each again before its store.
  double* row[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) row[r] = x[r];
  vec a[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) a[r][v] = load(row[r] + col[v]);
  }
  if constexpr (kind == group_columns::zeroed) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const ivec keep = (lane_column[v] < (ivec{} + g.first)) | (lane_column[v] >= (ivec{} + (g.first + g.count)));
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) a[r][v] = (vec)((ivec)a[r][v] & keep);
    }
  }
  // At least one pivot (apply_group takes no empty group): with no path
  // around the loop, GCC keeps the accumulators in the registers they were
  // loaded into rather than copying them into the loop's and back.
  int t = 0;
  do {
    const double* p = g.rows[t];
    vec pv[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) pv[v] = load(p + col[v]);
    if constexpr (kind == group_columns::cleared) {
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
      const double fr = f[t * group_chunk_rows + r];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[r][v] = a[r][v] - fr * pv[v];
    }
  } while (++t < g.count);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) store(row[r] + col[v], a[r][v]);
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

// group_tile for every rows 1..group_rows, vectors 1..widest_group_vectors
// and kind: [(R - 1) * widest_group_vectors + V - 1][kind].
template <int I>
constexpr void fill_group_tiles(group_tile_fn (&table)[group_rows * widest_group_vectors][3]) {
  if constexpr (I < group_rows * widest_group_vectors) {
    constexpr int R = I / widest_group_vectors + 1, V = I % widest_group_vectors + 1;
    table[I][0] = group_tile<R, V, group_columns::none>;
    table[I][1] = group_tile<R, V, group_columns::zeroed>;
    table[I][2] = group_tile<R, V, group_columns::cleared>;
    fill_group_tiles<I + 1>(table);
  }
}

struct group_tile_table {
  group_tile_fn fn[group_rows * widest_group_vectors][3]{};
  constexpr group_tile_table() { fill_group_tiles<0>(fn); }
};
inline constexpr group_tile_table group_tiles{};

// The group of G on rows x[0 .. count) of order n >= W, none of them a
// pivot row of the group, a chunk at a time.
template <int G>
inline void apply_group(double* const* x, int count, int n, const pivot_group& g) {
  if (g.count == 0) return;
  const int vectors = (n + static_cast<int>(W) - 1) / static_cast<int>(W);
  const bool overlap = n % W != 0;
  // The column tiles, the same for every chunk: worked out once, so that a
  // chunk's tiles are a call each with nothing worked out between them.
  struct column_tile {
    int q, take;
    bool meets;  // the group's columns
  };
  column_tile tiles[(path_row.smallest_blocked_order + W - 1) / W + 1];
  int tile_count = 0;
  for (int q = 0; q < vectors;) {
    const int left = vectors - q;
    // The overlapping last vector never starts a tile of its own.
    const int take = left == last_group_vectors || left <= group_vectors
                         ? left
                         : (left == group_vectors + 1 && overlap ? group_vectors - 1 : group_vectors);
    const int begin = vector_start(q, n), end = vector_start(q + take - 1, n) + static_cast<int>(W);
    tiles[tile_count++] = {q, take, g.first < end && g.first + g.count > begin};
    q += take;
  }
  for (int j = 0; j < count; j += group_chunk_rows) {
    const int rows = count - j < group_chunk_rows ? count - j : group_chunk_rows;
    alignas(64) double f[group_chunk_rows * G];
    const bool finite = group_multipliers<G>(x + j, rows, g, f);
    const group_columns meeting = finite ? group_columns::zeroed : group_columns::cleared;
    for (int i = 0; i < tile_count; ++i) {
      const column_tile& t = tiles[i];
      const int kind = static_cast<int>(t.meets ? meeting : group_columns::none);
      for (int r0 = 0; r0 < rows; r0 += group_rows) {
        const int r = rows - r0 < group_rows ? rows - r0 : group_rows;
        group_tiles.fn[(r - 1) * widest_group_vectors + t.take - 1][kind](x + j + r0, t.q, n, g, f + r0);
      }
    }
  }
}

}  // namespace matrix::detail::MATRIX_PATH
