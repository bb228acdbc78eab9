// The vector unit of the path being compiled: its row of isa/table.hpp as
// the constants every kernel is written in, and the vector types over
// GCC/Clang vector extensions. Only for a path's unit (isa/path_unit.cpp),
// which names its row in MATRIX_PATH.
//
// Everything the kernels define is in the path's own namespace,
// matrix::detail::<name> (MATRIX_PATH): each unit is compiled for its own
// instruction set, and an inline function is emitted once per translation
// unit with the linker keeping any one copy, which under a shared name
// could then be another path's instructions running on a CPU without them.
// For the same reason nothing here may use an inline function of a
// standard header. (Internal linkage would do as much, but GCC then inlines
// the tile update differently, which cost the SSE2 path 4 %.)
#pragma once

#include "isa/table.hpp"

#if !defined(MATRIX_PATH)
#error "compiled only as a path's unit, which names its row in MATRIX_PATH"
#endif
#define MATRIX_PATH_STRING_(x) #x
#define MATRIX_PATH_STRING(x) MATRIX_PATH_STRING_(x)

namespace matrix::detail::MATRIX_PATH {

inline constexpr isa_row path_row = row_named(MATRIX_PATH_STRING(MATRIX_PATH));

inline constexpr long W = path_row.vector_doubles;
inline constexpr long MR = path_row.tile_rows;
inline constexpr long NR = path_row.tile_columns;
inline constexpr long NV = NR / W;  // vectors per tile row
// The chunk's multipliers are packed kc x MP: each pivot's MR of them
// padded with zeros to whole vectors, which the panel sweeps work on.
inline constexpr long MP = (MR + W - 1) / W * W;
static_assert(NR % W == 0, "tile rows are whole vectors");
inline constexpr long KB = path_row.block_pivots;
// Doubles in a cache line: the stride of prefetches along a row.
inline constexpr long cache_line_doubles = path_row.cache_line_bytes / static_cast<long>(sizeof(double));

typedef double vec __attribute__((vector_size(W * sizeof(double))));
typedef long long ivec __attribute__((vector_size(W * sizeof(double))));

inline vec load(const double* p) {
  vec v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, vec v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// Whether any lane of v is nonzero: the halves folded together by OR, a
// few shuffles where reading out each lane's flag takes two instructions a
// lane. A template over the vector type only so that the branches for
// other widths are discarded.
template <class V>
inline bool any_lane(V v) {
  constexpr long lanes = sizeof(V) / sizeof(long long);
  if constexpr (lanes == 8) {
    v |= __builtin_shufflevector(v, v, 4, 5, 6, 7, 4, 5, 6, 7);
    v |= __builtin_shufflevector(v, v, 2, 3, 2, 3, 2, 3, 2, 3);
    v |= __builtin_shufflevector(v, v, 1, 1, 1, 1, 1, 1, 1, 1);
  } else if constexpr (lanes == 4) {
    v |= __builtin_shufflevector(v, v, 2, 3, 2, 3);
    v |= __builtin_shufflevector(v, v, 1, 1, 1, 1);
  } else {
    static_assert(lanes == 2, "a fold for this vector width");
    v |= __builtin_shufflevector(v, v, 1, 1);
  }
  return v[0] != 0;
}

}  // namespace matrix::detail::MATRIX_PATH
