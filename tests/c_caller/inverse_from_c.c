/* A C99 caller of the library through matrix.h alone. Every entry must give
   the bits of the plain step-by-step loop below (the definition of the
   result), and stop at the same pivot with the same state. Prints one line
   per case and exits non-zero on the first difference. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "matrix/matrix.h"

/* The elimination written out: pivot row, then every other row. */
static int32_t invert_plainly(double** m, int32_t n) {
  int32_t i;
  for (i = 0; i < n; ++i) {
    double* pivot_row = m[i];
    double r;
    int32_t j;
    int32_t k;
    if (!(fabs(pivot_row[i]) > 1e-15)) return i;
    r = 1.0 / pivot_row[i];
    pivot_row[i] = 1.0;
    for (k = 0; k < n; ++k) pivot_row[k] = r * pivot_row[k];
    for (j = 0; j < n; ++j) {
      double* row = m[j];
      double f;
      if (j == i) continue;
      f = row[i];
      row[i] = 0.0;
      for (k = 0; k < n; ++k) row[k] = row[k] - f * pivot_row[k];
    }
  }
  return i;
}

/* A dense, diagonally dominant matrix of pseudo-random elements, so that
   every update changes bits (the 0.5^|i-j| matrix skips many); a NaN on
   the diagonal at `stop` makes every entry stop exactly there. */
static double element(int32_t i, int32_t j, int32_t n, int32_t stop) {
  uint32_t x = (uint32_t)(i * 7919 + j * 104729 + 12345);
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  if (i == j) return i == stop ? nan("") : (double)n + (double)(x % 1000) / 1000.0;
  return (double)(x % 2001) / 1000.0 - 1.0;
}

static void fill(double** m, int32_t n, int32_t stop) {
  int32_t i;
  int32_t j;
  for (i = 0; i < n; ++i) {
    for (j = 0; j < n; ++j) m[i][j] = element(i, j, n, stop);
  }
}

static int same_bits(double** a, double** b, int32_t n) {
  int32_t i;
  for (i = 0; i < n; ++i) {
    if (memcmp(a[i], b[i], (size_t)n * sizeof(double)) != 0) return 0;
  }
  return 1;
}

/* One order: the row-table entry, the threaded one and the contiguous one
   on a block with `pad` extra elements per row, which must stay as they
   were. Returns 0 when all agree with the plain loop. */
static int check(int32_t n, int32_t stop, int32_t threads, int32_t pad) {
  const int32_t lda = n + pad;
  const int32_t expected = stop < n ? stop : n;
  double** plain = matrix_alloc_f64(n, n);
  double** table = matrix_alloc_f64(n, n);
  double** threaded = matrix_alloc_f64(n, n);
  double** wide = matrix_alloc_f64(n, lda);
  double** view = (double**)malloc((size_t)n * sizeof(double*));
  int32_t pivots[4];
  int32_t i;
  int32_t j;
  int ok = 1;
  if (plain == NULL || table == NULL || threaded == NULL || wide == NULL || view == NULL) {
    fprintf(stderr, "n = %d: allocation refused\n", (int)n);
    return 1;
  }
  fill(plain, n, stop);
  fill(table, n, stop);
  fill(threaded, n, stop);
  /* view's rows point into the wide block, for comparing its leading part;
     the padding is set to a value the inversion must leave alone. */
  for (i = 0; i < n; ++i) {
    view[i] = wide[0] + (ptrdiff_t)i * lda;
    for (j = 0; j < lda; ++j) view[i][j] = j < n ? element(i, j, n, stop) : -7.0;
  }
  pivots[0] = invert_plainly(plain, n);
  pivots[1] = matrix_invert(table, n);
  pivots[2] = matrix_invert_parallel(threaded, n, threads);
  pivots[3] = matrix_invert_contiguous(wide[0], n, lda);
  for (i = 0; i < 4; ++i) {
    if (pivots[i] != expected) {
      fprintf(stderr, "n = %d: entry %d used %d pivots, expected %d\n", (int)n, (int)i, (int)pivots[i], (int)expected);
      ok = 0;
    }
  }
  if (!same_bits(plain, table, n) || !same_bits(plain, threaded, n) || !same_bits(plain, view, n)) {
    fprintf(stderr, "n = %d: bits differ (row table %d, threaded %d, contiguous %d)\n", (int)n,
            !same_bits(plain, table, n), !same_bits(plain, threaded, n), !same_bits(plain, view, n));
    ok = 0;
  }
  for (i = 0; i < n; ++i) {
    for (j = n; j < lda; ++j) {
      if (view[i][j] != -7.0) ok = 0;
    }
  }
  if (!ok) fprintf(stderr, "n = %d: failed (or the padding beyond column n changed)\n", (int)n);
  printf("n = %d, lda = %d, %d threads: %d pivots%s\n", (int)n, (int)lda, (int)threads, (int)pivots[0],
         ok ? "" : " MISMATCH");
  matrix_free_f64(plain);
  matrix_free_f64(table);
  matrix_free_f64(threaded);
  matrix_free_f64(wide);
  free((void*)view);
  return ok ? 0 : 1;
}

/* The batch entries on `count` matrices of order n, matrix b stopping at
   pivot b (none past n): each as the plain loop leaves it. */
static int check_batch(int32_t n, int32_t count, int32_t threads) {
  double** plain[8];
  double** single[8];
  double** shared[8];
  int32_t want[8];
  int32_t single_pivots[8];
  int32_t shared_pivots[8];
  int32_t b;
  int ok = 1;
  if (count > 8) return 1;
  for (b = 0; b < count; ++b) {
    plain[b] = matrix_alloc_f64(n, n);
    single[b] = matrix_alloc_f64(n, n);
    shared[b] = matrix_alloc_f64(n, n);
    if (plain[b] == NULL || single[b] == NULL || shared[b] == NULL) {
      fprintf(stderr, "batch n = %d: allocation refused\n", (int)n);
      return 1;
    }
    fill(plain[b], n, b);
    fill(single[b], n, b);
    fill(shared[b], n, b);
    want[b] = invert_plainly(plain[b], n);
  }
  matrix_invert_matrices(single, count, n, single_pivots);
  matrix_invert_matrices_parallel(shared, count, n, shared_pivots, threads);
  for (b = 0; b < count; ++b) {
    if (single_pivots[b] != want[b] || shared_pivots[b] != want[b] || !same_bits(plain[b], single[b], n) ||
        !same_bits(plain[b], shared[b], n)) {
      fprintf(stderr, "batch n = %d: matrix %d differs from the plain loop\n", (int)n, (int)b);
      ok = 0;
    }
    matrix_free_f64(plain[b]);
    matrix_free_f64(single[b]);
    matrix_free_f64(shared[b]);
  }
  printf("batch of %d, n = %d, %d threads%s\n", (int)count, (int)n, (int)threads, ok ? "" : " MISMATCH");
  return ok ? 0 : 1;
}

int main(void) {
  /* Orders below and above the blocked and threaded cut-offs; a stop early,
     in the middle of a block and at the last pivot. */
  const int32_t cases[][4] = {
      /* n, stop, threads, pad */
      {1, 99, 2, 1},    {7, 99, 2, 3},  {64, 99, 3, 5},   {300, 300, 4, 1},
      {520, 520, 3, 8}, {300, 3, 4, 2}, {300, 131, 3, 7}, {520, 519, 4, 1},
  };
  const size_t count = sizeof cases / sizeof cases[0];
  size_t c;
  int failed = 0;
  double* v = matrix_alloc_vector_f64(3);
  float** f = matrix_alloc_f32(2, 3);
  int32_t** k = matrix_alloc_i32(2, 3);
  if (v == NULL || f == NULL || k == NULL || v[2] != 0.0 || f[1][2] != 0.0f || k[1][2] != 0) {
    fprintf(stderr, "storage: not zero-filled or refused\n");
    failed = 1;
  }
  matrix_free_vector_f64(v);
  matrix_free_f32(f);
  matrix_free_i32(k);
  if (matrix_invert_contiguous(NULL, 0, 0) != 0 || matrix_alloc_f64(-1, 2) != NULL) {
    fprintf(stderr, "empty or negative orders: wrong answer\n");
    failed = 1;
  }
  for (c = 0; c < count; ++c) failed |= check(cases[c][0], cases[c][1], cases[c][2], cases[c][3]);
  failed |= check_batch(5, 7, 2);
  failed |= check_batch(96, 8, 3);
  return failed;
}
