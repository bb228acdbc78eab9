/* The library's C interface: zero-filled vectors and matrices of double,
   float and int32_t, and the in-place Gauss-Jordan inversion of a square
   double matrix, for callers in C (C99 on) and for anything that calls C:
   C++, Python's ctypes, Fortran's bind(c), Rust, Julia.

   A vector is one contiguous block, handled by a pointer to element 0. A
   matrix from matrix_alloc_* is a row table (one pointer per row) over one
   contiguous row-major element block, and exactly two heap blocks; release
   each with the free function of its kind. A caller that holds its own
   row-major block (numpy, a Fortran array read as its transpose) inverts it
   in place with matrix_invert_contiguous and allocates nothing of ours.

   Every inversion gives the same bits as the C++ entries of matrix.hpp:
   Gauss-Jordan elimination without pivoting, step-by-step IEEE double
   arithmetic, stopping at the first pivot whose magnitude is not greater
   than 1e-15 (or that is not a number), with the state the earlier pivots
   left. Each returns the pivots it used: n when the inverse is complete,
   the index of the unusable pivot where it stopped, 0 when n <= 0. Nothing
   here throws, exits or aborts. */
#ifndef MATRIX_MATRIX_H
#define MATRIX_MATRIX_H

#include <stdint.h>

/* The library is built with hidden symbols; what this header and matrix.hpp
   declare is its whole exported interface. */
#ifndef MATRIX_API
#if defined(__GNUC__) || defined(__clang__)
#define MATRIX_API __attribute__((visibility("default")))
#else
#define MATRIX_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Zero-filled vectors of n elements, or NULL when the heap refuses the
   block or n is negative. n == 0 gives a valid handle that holds no
   element. The free functions ignore NULL. */
MATRIX_API double* matrix_alloc_vector_f64(int32_t n);
MATRIX_API float* matrix_alloc_vector_f32(int32_t n);
MATRIX_API int32_t* matrix_alloc_vector_i32(int32_t n);
MATRIX_API void matrix_free_vector_f64(double* v);
MATRIX_API void matrix_free_vector_f32(float* v);
MATRIX_API void matrix_free_vector_i32(int32_t* v);

/* Zero-filled rows x cols matrices: two heap blocks, the row table and the
   elements, or NULL (with nothing left allocated) when either request is
   refused or a count is negative or too large to address. Zero rows or
   columns give a valid handle. The free functions release both blocks and
   ignore NULL. */
MATRIX_API double** matrix_alloc_f64(int32_t rows, int32_t cols);
MATRIX_API float** matrix_alloc_f32(int32_t rows, int32_t cols);
MATRIX_API int32_t** matrix_alloc_i32(int32_t rows, int32_t cols);
MATRIX_API void matrix_free_f64(double** m);
MATRIX_API void matrix_free_f32(float** m);
MATRIX_API void matrix_free_i32(int32_t** m);

/* Replaces the leading n x n block of the row table m (its own or one from
   matrix_alloc_f64) by its inverse; returns the pivots used. Touches only
   elements (i, k) with 0 <= i, k < n. Allocates nothing. */
MATRIX_API int32_t matrix_invert(double** m, int32_t n);

/* matrix_invert shared among `threads` threads, with the same result to the
   bit whatever their count. threads <= 0 lets the library pick, at most the
   CPUs this process may run on; orders too small to gain run on the calling
   thread alone, as do all when no worker thread can be had. The threads
   are the pool the library keeps for the process (matrix.hpp says what it
   holds); beyond them the call allocates nothing. Returns the pivots
   used. */
MATRIX_API int32_t matrix_invert_parallel(double** m, int32_t n, int32_t threads);

/* The number of threads matrix_invert_parallel(m, n, threads) asks for
   (1: the calling thread alone); a call may have fewer, where other callers
   hold the workers or the system refuses to start one. */
MATRIX_API int32_t matrix_pick_parallel_threads(int32_t n, int32_t threads);

/* matrix_invert on each of the count row tables ms[0] .. ms[count - 1], all
   of order n: each comes back with exactly the bits its own matrix_invert
   call would give it. pivots_used, unless NULL, receives count entries, each
   what matrix_invert would have returned for that matrix. count <= 0 does
   nothing. Small orders are inverted several matrices at a time, one per
   vector lane. Allocates nothing. No two of the matrices may share a row. */
MATRIX_API void matrix_invert_matrices(double** const* ms, int32_t count, int32_t n, int32_t* pivots_used);

/* matrix_invert_matrices shared among `threads` threads, the calling thread
   and workers of the pool matrix_invert_parallel uses, with the same bits and pivot counts whatever
   their count. threads <= 0 lets the library pick, at most the CPUs this
   process may run on; batches too small to gain run on the calling thread
   alone, as do all when no worker thread can be had. */
MATRIX_API void matrix_invert_matrices_parallel(double** const* ms, int32_t count, int32_t n, int32_t* pivots_used,
                                                int32_t threads);

/* The number of threads matrix_invert_matrices_parallel(ms, count, n,
   pivots_used, threads) asks for, as matrix_pick_parallel_threads says. */
MATRIX_API int32_t matrix_pick_batch_threads(int32_t count, int32_t n, int32_t threads);

/* matrix_invert on one contiguous row-major block: element (i, k) at
   a[i * lda + k], rows lda >= n elements apart (a leading n x n block of a
   wider array has lda > n). Same bits as matrix_invert; touches only the
   n x n elements. Needs a row table: up to 64 rows it sits on the stack,
   beyond that it is one heap block of n pointers, released before the
   call returns. Returns the pivots used, or -1, with a untouched, when
   lda < n or the heap refuses the row table. */
MATRIX_API int32_t matrix_invert_contiguous(double* a, int32_t n, int32_t lda);

#ifdef __cplusplus
}
#endif

#endif /* MATRIX_MATRIX_H */
