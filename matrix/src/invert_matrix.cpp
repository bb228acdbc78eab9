#include <cstdint>

#include "invert.hpp"
#include "matrix/matrix.hpp"

namespace matrix {

const char* simd_path_name(simd_path path) {
  switch (path) {
    case simd_path::baseline:
      return "baseline";
    case simd_path::avx2:
      return "avx2";
    case simd_path::avx512:
      return "avx512";
  }
  return "unknown";
}

bool simd_path_available(simd_path path) {
  return path == simd_path::baseline;
}

simd_path best_simd_path() {
  return simd_path::baseline;
}

// Until the blocked paths land every path runs the reference loop.
void invert_matrix_on(simd_path, double** m, std::int32_t n) {
  invert_matrix_reference(m, n);
}

void invert_matrix(double** m, std::int32_t n) {
  invert_matrix_on(best_simd_path(), m, n);
}

}  // namespace matrix
