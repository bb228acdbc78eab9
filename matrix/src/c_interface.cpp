// The C interface (matrix.h): thin forwards to the C++ entries, which give
// the bits and throw nothing, so no exception can cross into a C caller.
#include "matrix/matrix.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "matrix/matrix.hpp"

extern "C" {

double* matrix_alloc_vector_f64(std::int32_t n) {
  return matrix::alloc_vector<double>(n);
}
float* matrix_alloc_vector_f32(std::int32_t n) {
  return matrix::alloc_vector<float>(n);
}
std::int32_t* matrix_alloc_vector_i32(std::int32_t n) {
  return matrix::alloc_vector<std::int32_t>(n);
}
void matrix_free_vector_f64(double* v) {
  matrix::free_vector(v);
}
void matrix_free_vector_f32(float* v) {
  matrix::free_vector(v);
}
void matrix_free_vector_i32(std::int32_t* v) {
  matrix::free_vector(v);
}

double** matrix_alloc_f64(std::int32_t rows, std::int32_t cols) {
  return matrix::alloc_matrix<double>(rows, cols);
}
float** matrix_alloc_f32(std::int32_t rows, std::int32_t cols) {
  return matrix::alloc_matrix<float>(rows, cols);
}
std::int32_t** matrix_alloc_i32(std::int32_t rows, std::int32_t cols) {
  return matrix::alloc_matrix<std::int32_t>(rows, cols);
}
void matrix_free_f64(double** m) {
  matrix::free_matrix(m);
}
void matrix_free_f32(float** m) {
  matrix::free_matrix(m);
}
void matrix_free_i32(std::int32_t** m) {
  matrix::free_matrix(m);
}

std::int32_t matrix_invert(double** m, std::int32_t n) {
  return matrix::try_invert_matrix(m, n);
}

std::int32_t matrix_invert_parallel(double** m, std::int32_t n, std::int32_t threads) {
  return matrix::try_invert_matrix_parallel(m, n, threads);
}

void matrix_invert_matrices(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots_used) {
  matrix::invert_matrices(ms, count, n, pivots_used);
}

void matrix_invert_matrices_parallel(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots_used,
                                     std::int32_t threads) {
  matrix::invert_matrices_parallel(ms, count, n, pivots_used, threads);
}

std::int32_t matrix_pick_parallel_threads(std::int32_t n, std::int32_t threads) {
  return matrix::pick_parallel_threads(n, threads);
}

std::int32_t matrix_pick_batch_threads(std::int32_t count, std::int32_t n, std::int32_t threads) {
  return matrix::pick_batch_threads(count, n, threads);
}

std::int32_t matrix_invert_contiguous(double* a, std::int32_t n, std::int32_t lda) {
  if (n <= 0) return 0;
  if (lda < n) return -1;
  // Small orders keep clear of the heap, whose cost would show next to an
  // inversion of a few microseconds; from 65 rows on the inversion costs
  // far more than one allocation.
  constexpr std::int32_t stack_rows = 64;
  double* on_stack[stack_rows];
  double** rows = on_stack;
  if (n > stack_rows) {
    rows = static_cast<double**>(std::malloc(static_cast<std::size_t>(n) * sizeof(double*)));
    if (rows == nullptr) return -1;
  }
  for (std::int32_t i = 0; i < n; ++i) rows[i] = a + static_cast<std::ptrdiff_t>(i) * lda;
  const std::int32_t pivots = matrix::try_invert_matrix(rows, n);
  if (rows != on_stack) std::free(static_cast<void*>(rows));
  return pivots;
}

}  // extern "C"
