#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "matrix/matrix.hpp"

namespace matrix {
namespace {

// Byte size of count elements of width bytes, or 0 when count is negative or
// the total exceeds PTRDIFF_MAX (0 is never a valid result: callers ask for
// at least one byte). No object may be larger than that, since pointer
// differences within it must fit std::ptrdiff_t; glibc refuses such a request
// anyway, but a checking allocator (AddressSanitizer, valgrind) reports it as
// an error, so it is refused here before the heap is asked.
std::size_t checked_bytes(std::int64_t count, std::size_t width) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (count < 0 || static_cast<std::uint64_t>(count) > most / width) return 0;
  const std::size_t bytes = static_cast<std::size_t>(count) * width;
  // A zero-byte request may come back null on some heaps; one byte never does
  // unless the heap is exhausted.
  return bytes == 0 ? 1 : bytes;
}

template <class T>
T* make_vector(std::int32_t n) {
  const std::size_t bytes = checked_bytes(n, sizeof(T));
  if (bytes == 0) return nullptr;
  void* block = std::malloc(bytes);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  return static_cast<T*>(block);
}

template <class T>
T** make_matrix(std::int32_t rows, std::int32_t cols) {
  if (rows < 0 || cols < 0) return nullptr;
  // Entry 0 carries the element block, so a matrix without rows still has
  // a one-entry table.
  const std::size_t table_bytes = checked_bytes(rows == 0 ? 1 : rows, sizeof(T*));
  const std::size_t element_bytes = checked_bytes(std::int64_t{rows} * cols, sizeof(T));
  if (table_bytes == 0 || element_bytes == 0) return nullptr;

  auto** table = static_cast<T**>(std::malloc(table_bytes));
  if (table == nullptr) return nullptr;
  auto* elements = static_cast<T*>(std::malloc(element_bytes));
  if (elements == nullptr) {
    std::free(static_cast<void*>(table));
    return nullptr;
  }
  std::memset(elements, 0, element_bytes);
  table[0] = elements;
  for (std::int32_t i = 1; i < rows; ++i) {
    table[i] = elements + static_cast<std::ptrdiff_t>(i) * cols;
  }
  return table;
}

template <class T>
void release_matrix(T** m) {
  if (m == nullptr) return;
  std::free(m[0]);
  std::free(static_cast<void*>(m));
}

}  // namespace

template <>
double* alloc_vector<double>(std::int32_t n) {
  return make_vector<double>(n);
}
template <>
float* alloc_vector<float>(std::int32_t n) {
  return make_vector<float>(n);
}
template <>
std::int32_t* alloc_vector<std::int32_t>(std::int32_t n) {
  return make_vector<std::int32_t>(n);
}

template <>
void free_vector<double>(double* v) {
  std::free(v);
}
template <>
void free_vector<float>(float* v) {
  std::free(v);
}
template <>
void free_vector<std::int32_t>(std::int32_t* v) {
  std::free(v);
}

template <>
double** alloc_matrix<double>(std::int32_t rows, std::int32_t cols) {
  return make_matrix<double>(rows, cols);
}
template <>
float** alloc_matrix<float>(std::int32_t rows, std::int32_t cols) {
  return make_matrix<float>(rows, cols);
}
template <>
std::int32_t** alloc_matrix<std::int32_t>(std::int32_t rows, std::int32_t cols) {
  return make_matrix<std::int32_t>(rows, cols);
}

template <>
void free_matrix<double>(double** m) {
  release_matrix(m);
}
template <>
void free_matrix<float>(float** m) {
  release_matrix(m);
}
template <>
void free_matrix<std::int32_t>(std::int32_t** m) {
  release_matrix(m);
}

}  // namespace matrix
