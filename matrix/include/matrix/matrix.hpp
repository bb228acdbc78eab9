// Zero-filled vectors and matrices of three element kinds, and the in-place
// Gauss-Jordan inversion of a square double matrix.
//
// A vector is one contiguous block of elements, handled by a pointer to
// element 0. A matrix is a row table (one pointer per row) over one
// contiguous row-major element block; entry 0 of the table owns the block, so
// a matrix is always exactly two heap blocks. Every allocation is released by
// its caller with the matching free operation.
//
// Usable from C++17 on. The library itself is built as C++20. The same
// operations for C and other languages are in matrix.h.
#pragma once

#include <cstdint>
#include <type_traits>

// The library is built with hidden symbols; what this header declares is its
// whole exported interface.
#if defined(__GNUC__) || defined(__clang__)
#define MATRIX_API __attribute__((visibility("default")))
#else
#define MATRIX_API
#endif

namespace matrix {

// The element kinds the storage operations exist for. Asking for any other
// kind stops the compile at the static_assert below; the library holds the
// three specialisations declared after each template.
template <class T>
inline constexpr bool is_element_kind =
    std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>;

// A zero-filled vector of n elements, or null when the heap refuses the
// block, n is negative or the block would exceed PTRDIFF_MAX bytes (which
// only a 32-bit target can reach). n == 0 gives a valid handle that holds no
// element.
template <class T>
[[nodiscard]] T* alloc_vector(std::int32_t /*n*/) {
  static_assert(is_element_kind<T>, "matrix storage holds double, float or std::int32_t elements only");
  return nullptr;
}
template <>
[[nodiscard]] MATRIX_API double* alloc_vector<double>(std::int32_t n);
template <>
[[nodiscard]] MATRIX_API float* alloc_vector<float>(std::int32_t n);
template <>
[[nodiscard]] MATRIX_API std::int32_t* alloc_vector<std::int32_t>(std::int32_t n);

// Releases a vector from alloc_vector; a null handle is ignored.
template <class T>
void free_vector(T* /*v*/) {
  static_assert(is_element_kind<T>, "matrix storage holds double, float or std::int32_t elements only");
}
template <>
MATRIX_API void free_vector<double>(double* v);
template <>
MATRIX_API void free_vector<float>(float* v);
template <>
MATRIX_API void free_vector<std::int32_t>(std::int32_t* v);

// A zero-filled rows x cols matrix, or null when either heap request is
// refused, a count is negative, or the element block (rows x cols elements)
// or the row table would exceed PTRDIFF_MAX bytes: those are refused before
// the heap is asked. Nothing stays allocated on failure. Zero rows or
// columns give a valid handle.
template <class T>
[[nodiscard]] T** alloc_matrix(std::int32_t /*rows*/, std::int32_t /*cols*/) {
  static_assert(is_element_kind<T>, "matrix storage holds double, float or std::int32_t elements only");
  return nullptr;
}
template <>
[[nodiscard]] MATRIX_API double** alloc_matrix<double>(std::int32_t rows, std::int32_t cols);
template <>
[[nodiscard]] MATRIX_API float** alloc_matrix<float>(std::int32_t rows, std::int32_t cols);
template <>
[[nodiscard]] MATRIX_API std::int32_t** alloc_matrix<std::int32_t>(std::int32_t rows, std::int32_t cols);

// Releases a matrix from alloc_matrix: the element block, then the row
// table. A null handle is ignored.
template <class T>
void free_matrix(T** /*m*/) {
  static_assert(is_element_kind<T>, "matrix storage holds double, float or std::int32_t elements only");
}
template <>
MATRIX_API void free_matrix<double>(double** m);
template <>
MATRIX_API void free_matrix<float>(float** m);
template <>
MATRIX_API void free_matrix<std::int32_t>(std::int32_t** m);

// Replaces the leading n x n block of m by its inverse, by Gauss-Jordan
// elimination without pivoting, with step-by-step IEEE double arithmetic.
// Stops silently at the first pivot whose magnitude is not greater than
// 1e-15 (or that is not a number), leaving the state the earlier pivots left.
// Touches only elements (i, k) with 0 <= i, k < n; n <= 0 does nothing.
// Allocates nothing.
//
// The inversions here give the bits of the plain pivot/row/column loop,
// "to the bit", up to which NaN: every path gives a NaN exactly where the
// plain loop does, but its sign and payload may differ, since where two NaNs
// meet in one operation which one comes out depends on the operand order the
// path chose.
//
// Outside the contract, for every inversion here: rows that alias (a row
// pointer repeated among m[0..n-1], or two rows whose first n elements
// overlap), which give other bits than the plain loop, and a matrix with
// fewer than n rows or columns, which is read and written out of bounds.
// A library built without NDEBUG checks the leading rows for aliasing on
// entry and aborts with a message.
MATRIX_API void invert_matrix(double** m, std::int32_t n);

// invert_matrix, the same work to the bit, returning the number of pivots
// used: n when the inverse is complete, the index of the unusable pivot where
// it stopped, 0 when n <= 0.
[[nodiscard]] MATRIX_API std::int32_t try_invert_matrix(double** m, std::int32_t n);

// invert_matrix shared among `threads` threads, with the same result to the
// bit whatever their count (and the same stop at an unusable pivot).
// threads <= 0 picks the count: at most the CPUs of this process's affinity
// mask, fewer where more would not pay at this order. Orders too small to
// gain run on the calling thread alone, as do all when no worker thread can
// be had. Never throws.
//
// The threads are a pool the library keeps: started on first use, at most
// one per CPU of the affinity mask, each with a stack of its own (1 MiB
// plus the process's static thread-local storage, whatever the process's
// default stack size) of which it touches about 410 KiB, parked between
// calls, and never stopped before the process exits; they block every
// signal. Calls from several threads at once share the pool,
// each taking the workers that are idle (waiting for one if none is). A
// fork child starts its own. Beyond the threads the call allocates
// nothing; where it runs alone, the calling thread needs the stack
// invert_matrix needs.
MATRIX_API void invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads);

// invert_matrix_parallel, the same work to the bit, returning the number of
// pivots used, as try_invert_matrix does.
[[nodiscard]] MATRIX_API std::int32_t try_invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads);

// The number of threads invert_matrix_parallel(m, n, threads) asks the pool
// for, where threads <= 0 leaves the choice to the library; 1 where it
// inverts on the calling thread alone. The call may have fewer: the workers
// other callers hold at that moment, and any the system refuses to start,
// are not waited for. Never throws; allocates nothing.
[[nodiscard]] MATRIX_API std::int32_t pick_parallel_threads(std::int32_t n, std::int32_t threads);

// invert_matrix on each of the count matrices ms[0] .. ms[count - 1], all of
// order n: each comes back with exactly the bits (and the stop) that its own
// invert_matrix call would give it. pivots_used, unless null, receives count
// entries, each what try_invert_matrix would have returned for that matrix.
// count <= 0 does nothing. Small orders are inverted several matrices at a
// time, one per vector lane. Allocates nothing.
// The matrices must not share rows, with each other or within one matrix:
// the result is then undefined (as an inversion in place of two matrices
// overlapping in memory would be).
MATRIX_API void invert_matrices(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots_used);

// invert_matrices with the matrices shared among `threads` threads, the
// calling thread one of them, the same bits and counts whichever thread
// inverts which matrix. threads <= 0 picks
// the count: at most the CPUs of this process's affinity mask, fewer where
// the batch is too small for more to pay. Batches too small to gain run on
// the calling thread alone, as do all when no worker thread can be had.
// Never throws. The threads are the pool invert_matrix_parallel uses (see
// there), shared with it and with other callers.
MATRIX_API void invert_matrices_parallel(double** const* ms, std::int32_t count, std::int32_t n,
                                         std::int32_t* pivots_used, std::int32_t threads);

// The number of threads invert_matrices_parallel(ms, count, n, pivots_used,
// threads) asks the pool for, as pick_parallel_threads says for one matrix.
[[nodiscard]] MATRIX_API std::int32_t pick_batch_threads(std::int32_t count, std::int32_t n, std::int32_t threads);

}  // namespace matrix
