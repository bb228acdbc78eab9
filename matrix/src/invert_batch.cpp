// Many matrices of one order in one call, on the calling thread: the chosen
// path's batch, in the IEEE environment.
#include <cstdint>

#include "fp_environment.hpp"
#include "invert.hpp"
#include "isa/dispatch.hpp"
#include "matrix/matrix.hpp"

namespace matrix {

void invert_matrices_on(simd_path path, double** const* ms, std::int32_t count, std::int32_t n,
                        std::int32_t* pivots_used) {
  if (count <= 0) return;
  if (n <= 0) {
    if (pivots_used != nullptr) {
      for (std::int32_t b = 0; b < count; ++b) pivots_used[b] = 0;
    }
    return;
  }
  const detail::ieee_environment ieee;
  detail::functions_of(path).invert_batch(ms, count, n, pivots_used);
}

void invert_matrices(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots_used) {
  invert_matrices_on(best_simd_path(), ms, count, n, pivots_used);
}

}  // namespace matrix
