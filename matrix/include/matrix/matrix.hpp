// Zero-filled vectors and matrices of three element kinds, and the in-place
// Gauss-Jordan inversion of a square double matrix.
//
// A vector is one contiguous block of elements, handled by a pointer to
// element 0. A matrix is a row table (one pointer per row) over one
// contiguous row-major element block; entry 0 of the table owns the block, so
// a matrix is always exactly two heap blocks. Every allocation is released by
// its caller with the matching free operation.
//
// Usable from C++17 on. The library itself is built as C++20.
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

// The element kinds the storage operations exist for: only these are
// instantiated in the library, so any other kind fails to link.
template <class T>
inline constexpr bool is_element_kind =
    std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>;

// A zero-filled vector of n elements, or null when the heap refuses the
// block or n is negative. n == 0 gives a valid handle that holds no element.
template <class T>
[[nodiscard]] MATRIX_API T* alloc_vector(std::int32_t n);

// Releases a vector from alloc_vector; a null handle is ignored.
template <class T>
MATRIX_API void free_vector(T* v);

// A zero-filled rows x cols matrix, or null when either heap request is
// refused or a count is negative or too large to address. Nothing stays
// allocated on failure. Zero rows or columns give a valid handle.
template <class T>
[[nodiscard]] MATRIX_API T** alloc_matrix(std::int32_t rows, std::int32_t cols);

// Releases a matrix from alloc_matrix: the element block, then the row
// table. A null handle is ignored.
template <class T>
MATRIX_API void free_matrix(T** m);

// Replaces the leading n x n block of m by its inverse, by Gauss-Jordan
// elimination without pivoting, with step-by-step IEEE double arithmetic.
// Stops silently at the first pivot whose magnitude is not greater than
// 1e-15 (or that is not a number), leaving the state the earlier pivots left.
// Touches only elements (i, k) with 0 <= i, k < n; n <= 0 does nothing.
// Allocates nothing.
MATRIX_API void invert_matrix(double** m, std::int32_t n);

// invert_matrix, the same work to the bit, returning the number of pivots
// used: n when the inverse is complete, the index of the unusable pivot where
// it stopped, 0 when n <= 0.
[[nodiscard]] MATRIX_API std::int32_t try_invert_matrix(double** m, std::int32_t n);

// invert_matrix shared among `threads` threads, with the same result to the
// bit whatever their count (and the same stop at an unusable pivot).
// threads <= 0 means every hardware thread this process may run on (its CPU
// affinity mask). Orders too small to gain run on the calling thread alone.
// The threads are started for the call and joined before it returns; apart
// from them (and their bookkeeping) it allocates nothing.
MATRIX_API void invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads);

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

// invert_matrices with the matrices shared among `threads` threads (<= 0:
// every hardware thread this process may run on), the same bits and counts.
// The threads are started for the call and joined before it returns; where
// the system refuses one, fewer threads do the work. Batches too small to
// gain run on the calling thread alone.
MATRIX_API void invert_matrices_parallel(double** const* ms, std::int32_t count, std::int32_t n,
                                         std::int32_t* pivots_used, std::int32_t threads);

extern template double* alloc_vector<double>(std::int32_t);
extern template float* alloc_vector<float>(std::int32_t);
extern template std::int32_t* alloc_vector<std::int32_t>(std::int32_t);
extern template void free_vector<double>(double*);
extern template void free_vector<float>(float*);
extern template void free_vector<std::int32_t>(std::int32_t*);
extern template double** alloc_matrix<double>(std::int32_t, std::int32_t);
extern template float** alloc_matrix<float>(std::int32_t, std::int32_t);
extern template std::int32_t** alloc_matrix<std::int32_t>(std::int32_t, std::int32_t);
extern template void free_matrix<double>(double**);
extern template void free_matrix<float>(float**);
extern template void free_matrix<std::int32_t>(std::int32_t**);

}  // namespace matrix
