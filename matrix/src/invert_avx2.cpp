// The blocked inversion for the avx2 instruction set. This file is compiled
// with that set's flags; see matrix/CMakeLists.txt.
#include <cstdint>

#include "invert.hpp"
#include "path_shapes.hpp"
#include "paths.hpp"

namespace matrix::detail::avx2 {

inline constexpr path_shape shape = avx2_shape;

#include "kernel.hpp"
// kernel.hpp first: the driver builds on its tile update.
#include "blocked.hpp"

std::int32_t invert_blocked(double** m, std::int32_t n) {
  return invert_blocked_matrix(m, n);
}

std::int64_t run_tile_kernel(std::int64_t pivot_steps) {
  return tile_kernel_in_cache(pivot_steps);
}

}  // namespace matrix::detail::avx2
