// The rows other than a block's pivot rows, in chunks of the tile's rows,
// dealt round the threads.
#pragma once

#include "isa/path_functions.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

// The rows [0, lo) and [from, n) of m, counted in order, go in chunks of MR
// (the last one ragged). A thread owns the chunks first, first + stride, and
// so on, of those in its window, counted from the window's first.
inline int chunk_count(int lo, int from, int n) {
  return (n - (from - lo) + static_cast<int>(MR) - 1) / static_cast<int>(MR);
}

inline int window_chunks(int lo, int from, int n, chunk_window w) {
  const int chunks = chunk_count(lo, from, n);
  return w.limit < chunks ? w.limit : chunks;
}

inline long owned_chunks(int lo, int from, int n, int first, int stride, chunk_window w) {
  const int chunks = window_chunks(lo, from, n, w);
  return first < chunks ? (chunks - first + stride - 1) / stride : 0;
}

// The rows of the window's chunk `chunk` into out; returns their count.
inline int chunk_rows(double** m, int lo, int from, int n, long chunk, double** out, chunk_window w) {
  const int total = n - (from - lo);
  const int chunks = chunk_count(lo, from, n);
  chunk += w.rotate;
  if (chunk >= chunks) chunk -= chunks;
  int count = 0;
  for (long j = chunk * MR; j < (chunk + 1) * MR && j < total; ++j) out[count++] = m[j < lo ? j : j + from - lo];
  return count;
}

// Every op starts by reading its rows' panel columns [lo, from), from far
// away in a large matrix: the next chunk's are asked for while op works on
// this one.
inline void prefetch_panel_columns(double* const* rows, int real, int lo, int from) {
  for (int r = 0; r < real; ++r) {
    const double* x = rows[r];
    for (int c = lo; c < from; c += static_cast<int>(cache_line_doubles)) __builtin_prefetch(x + c, 1, 2);
    __builtin_prefetch(x + from - 1, 1, 2);
  }
}

// Calls op(rows, real) for the window's chunks first, first + stride, ...
template <class Op>
inline void for_each_chunk(double** m, int lo, int from, int n, int first, int stride, chunk_window w, Op op) {
  const int chunks = window_chunks(lo, from, n, w);
  double* rows[2][MR];
  int cur = 0;
  long chunk = first;
  int count = chunk < chunks ? chunk_rows(m, lo, from, n, chunk, rows[0], w) : 0;
  while (count > 0) {
    chunk += stride;
    const int next = chunk < chunks ? chunk_rows(m, lo, from, n, chunk, rows[cur ^ 1], w) : 0;
    prefetch_panel_columns(rows[cur ^ 1], next, lo, from);
    op(rows[cur], count);
    cur ^= 1;
    count = next;
  }
}
}  // namespace matrix::detail::MATRIX_PATH
