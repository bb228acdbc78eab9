#include <cstdint>

#include "fp_environment.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "path_shapes.hpp"
#include "paths.hpp"

namespace matrix {

const char* simd_path_name(simd_path path) {
  switch (path) {
    case simd_path::baseline:
#if defined(__x86_64__)
      return "sse2";
#else
      return "portable";
#endif
    case simd_path::avx2:
      return "avx2";
    case simd_path::avx512:
      return "avx512";
  }
  return "unknown";
}

// Asked on every call rather than cached: the compiler runtime keeps the CPU
// description, and the library keeps no state of its own.
bool simd_path_available(simd_path path) {
  switch (detail::shape_of(path).feature) {
    case detail::cpu_feature::none:
      return true;
#if defined(__x86_64__)
    case detail::cpu_feature::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case detail::cpu_feature::avx512f:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
    case detail::cpu_feature::avx2:
    case detail::cpu_feature::avx512f:
      return false;
#endif
  }
  return false;
}

simd_path best_simd_path() {
  if (simd_path_available(simd_path::avx512)) return simd_path::avx512;
  if (simd_path_available(simd_path::avx2)) return simd_path::avx2;
  return simd_path::baseline;
}

namespace {

std::int32_t invert_small_on(simd_path path, double** m, std::int32_t n) {
  switch (path) {
#if defined(__x86_64__)
    case simd_path::avx512:
      return detail::avx512::invert_small(m, n);
    case simd_path::avx2:
      return detail::avx2::invert_small(m, n);
#else
    case simd_path::avx512:
    case simd_path::avx2:
#endif
    case simd_path::baseline:
      return detail::baseline::invert_small(m, n);
  }
  return 0;
}

std::int32_t invert_blocked_on(simd_path path, double** m, std::int32_t n) {
  switch (path) {
#if defined(__x86_64__)
    case simd_path::avx512:
      return detail::avx512::invert_blocked(m, n);
    case simd_path::avx2:
      return detail::avx2::invert_blocked(m, n);
#else
    case simd_path::avx512:
    case simd_path::avx2:
#endif
    case simd_path::baseline:
      return detail::baseline::invert_blocked(m, n);
  }
  return 0;
}

}  // namespace

std::int64_t run_tile_kernel(simd_path path, std::int64_t pivot_steps) {
  switch (path) {
#if defined(__x86_64__)
    case simd_path::avx512:
      return detail::avx512::run_tile_kernel(pivot_steps);
    case simd_path::avx2:
      return detail::avx2::run_tile_kernel(pivot_steps);
#else
    case simd_path::avx512:
    case simd_path::avx2:
#endif
    case simd_path::baseline:
      return detail::baseline::run_tile_kernel(pivot_steps);
  }
  return 0;
}

// Below this order the whole matrix sits in cache and the small schedule,
// with no blocking to set up, is the faster one (both give the same bits).
std::int32_t smallest_blocked_order(simd_path path) {
  return detail::shape_of(path).smallest_blocked_order;
}

std::int32_t invert_matrix_on(simd_path path, double** m, std::int32_t n) {
  if (n <= 0) return 0;
  const detail::ieee_environment ieee;
  if (n < smallest_blocked_order(path)) return invert_small_on(path, m, n);
  return invert_blocked_on(path, m, n);
}

std::int32_t try_invert_matrix(double** m, std::int32_t n) {
  if (n <= 0) return 0;
  const simd_path path = best_simd_path();
  const detail::ieee_environment ieee;
  if (n < smallest_blocked_order(path)) return invert_small_on(path, m, n);
  return invert_blocked_on(path, m, n);
}

void invert_matrix(double** m, std::int32_t n) {
  static_cast<void>(try_invert_matrix(m, n));
}

}  // namespace matrix
