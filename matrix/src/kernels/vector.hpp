// The vector unit of the path being compiled: its row of isa/table.hpp as
// the constants every kernel is written in, and the vector types over
// GCC/Clang vector extensions. Only for a path's unit (isa/path_unit.cpp),
// which names its row in MATRIX_PATH.
//
// Everything the kernels define has internal linkage (an unnamed
// namespace): each unit is compiled for its own instruction set, and an
// inline function with external linkage is emitted once per translation
// unit with the linker keeping any one copy, which could then be another
// path's instructions running on a CPU without them. For the same reason
// nothing here may use an inline function of a standard header.
#pragma once

#include "isa/table.hpp"

#if !defined(MATRIX_PATH)
#error "compiled only as a path's unit, which names its row in MATRIX_PATH"
#endif
#define MATRIX_PATH_STRING_(x) #x
#define MATRIX_PATH_STRING(x) MATRIX_PATH_STRING_(x)

namespace matrix::detail {
namespace {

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
// Doubles in a cache line: the stride of prefetches along a path_row.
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

}  // namespace
}  // namespace matrix::detail
