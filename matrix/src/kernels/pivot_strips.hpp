// The pivot rows of a block outside the block's own columns, strip by
// strip: step 2 of a block (each pivot row brought to the state its own
// pivot leaves it in) and step 4 (the later pivots' deferred updates).
#pragma once

#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

// The pivot rows of a block, a tile of columns at a time: while a tile of
// all the block's rows stays in the first-level cache, the rows receive
// their pivots in groups of PR held in registers, as in update_tile, with
// the pivots from inside the group (a triangle) taken from the registers.
// Columns [begin, end); rows are p[0..kc).
//
// eliminate_strips: row a gets x -= l[a][t] * p[t] for t < a, then x = r[a]
// * x: the rows reach the state their own pivot leaves them in.
// apply_deferred_strips: row a gets x -= u[a][t] * p[t] for t = a+1 .. kc-1, rows in
// ascending order, so every row still reads the later ones unchanged.
//
// A group holds PR rows of PV vectors (the row's strip constants): the
// accumulators and one pivot row's vectors must fit the register file with
// a register to spare for the broadcast multiplier.
inline constexpr long PR = path_row.strip_rows;
inline constexpr long PV = path_row.strip_vectors;
static_assert(PR * PV + PV + 1 <= path_row.vector_registers, "a pivot-row group fits the registers");

inline constexpr long PF = 2;  // tiles ahead that a group asks for

// A walk asks for its first PF tiles of every row at once, and a group for
// the tile PF ahead of it only within the walk's columns: on a team the
// strips go to tasks a few tiles wide, whose rows were last written by
// other cores, and a tile past the walk's end is another task's, which
// that task is writing.
template <class RowOp>
inline void walk_strips(long begin, long end, RowOp op) {
  op.end = end;
  const long ahead = begin + PF * PV * W < end ? begin + PF * PV * W : end;
  for (int a = 0; a < op.kc; ++a) {
    for (long c = begin; c < ahead; c += cache_line_doubles) __builtin_prefetch(op.p[a] + c, 1);
  }
  long k = begin;
  for (; k + PV * W <= end; k += PV * W) op.template run<PV>(k);
  for (; k + W <= end; k += W) op.template run<1>(k);
  for (; k < end; ++k) op.scalar(k);
}

struct eliminate_op {
  int kc;
  const double* l;  // kc x ld, row a holds a's multipliers
  long ld;
  const double* r;
  double* const* p;
  long end = 0;  // of the walk's columns, set by walk_strips

  // Groups of PR rows in ascending order; a short last group repeats its
  // last row in the absent ones, which are computed and never stored.
  template <long V>
  void run(long k) const {
    for (int a0 = 0; a0 < kc; a0 += static_cast<int>(PR)) {
      const int rows = kc - a0 < PR ? kc - a0 : static_cast<int>(PR);
      const double* la[PR];
      vec acc[PR][V];
#pragma GCC unroll 16
      for (int i = 0; i < PR; ++i) {
        const int a = i < rows ? a0 + i : kc - 1;
        la[i] = l + a * ld;
#pragma GCC unroll 8
        for (int q = 0; q < V; ++q) acc[i][q] = load(p[a] + k + q * W);
        // The rows come from far away (the last block's sweeps have passed
        // over them since): ask for a later tile early.
        if (k + PF * V * W < end) {
          for (int q = 0; q < V * W; q += cache_line_doubles) __builtin_prefetch(p[a] + k + PF * V * W + q, 1);
        }
      }
      for (int t = 0; t < a0; ++t) {
        const double* pt = p[t] + k;
        vec pv[V];
#pragma GCC unroll 8
        for (int q = 0; q < V; ++q) pv[q] = load(pt + q * W);
#pragma GCC unroll 16
        for (int i = 0; i < PR; ++i) {
          const double f = la[i][t];
#pragma GCC unroll 8
          for (int q = 0; q < V; ++q) acc[i][q] = acc[i][q] - f * pv[q];
        }
      }
      // The group's own pivots: row i reads rows j < i, already finished.
#pragma GCC unroll 16
      for (int i = 0; i < PR; ++i) {
        if (i < rows) {
#pragma GCC unroll 16
          for (int j = 0; j < i; ++j) {
            const double f = la[i][a0 + j];
#pragma GCC unroll 8
            for (int q = 0; q < V; ++q) acc[i][q] = acc[i][q] - f * acc[j][q];
          }
          const double ri = r[a0 + i];
#pragma GCC unroll 8
          for (int q = 0; q < V; ++q) {
            acc[i][q] = ri * acc[i][q];
            store(p[a0 + i] + k + q * W, acc[i][q]);
          }
        }
      }
    }
  }
  void scalar(long k) const {
    for (int a = 0; a < kc; ++a) {
      double acc = p[a][k];
      for (int t = 0; t < a; ++t) acc = acc - l[a * ld + t] * p[t][k];
      p[a][k] = r[a] * acc;
    }
  }
};

struct deferred_op {
  int kc;
  const double* u;  // kc x ld, row a holds a's multipliers
  long ld;
  double* const* p;
  long end = 0;  // of the walk's columns, set by walk_strips

  // Groups of PR rows in ascending order; only the last group can be short,
  // and it has no later rows to read.
  template <long V>
  void run(long k) const {
    for (int a0 = 0; a0 + 1 < kc; a0 += static_cast<int>(PR)) {
      const int rows = kc - a0 < PR ? kc - a0 : static_cast<int>(PR);
      const double* ua[PR];
      vec acc[PR][V];
#pragma GCC unroll 16
      for (int i = 0; i < PR; ++i) {
        const int a = i < rows ? a0 + i : kc - 1;
        ua[i] = u + a * ld;
#pragma GCC unroll 8
        for (int q = 0; q < V; ++q) acc[i][q] = load(p[a] + k + q * W);
        if (k + PF * V * W < end) {
          for (int q = 0; q < V * W; q += cache_line_doubles) __builtin_prefetch(p[a] + k + PF * V * W + q, 1);
        }
      }
      // The group's own later pivots first, ascending: row i reads rows
      // j > i, still as they were.
#pragma GCC unroll 16
      for (int i = 0; i < PR; ++i) {
#pragma GCC unroll 16
        for (int j = i + 1; j < PR; ++j) {
          if (j < rows) {
            const double f = ua[i][a0 + j];
#pragma GCC unroll 8
            for (int q = 0; q < V; ++q) acc[i][q] = acc[i][q] - f * acc[j][q];
          }
        }
      }
      for (int t = a0 + static_cast<int>(PR); t < kc; ++t) {
        const double* pt = p[t] + k;
        vec pv[V];
#pragma GCC unroll 8
        for (int q = 0; q < V; ++q) pv[q] = load(pt + q * W);
#pragma GCC unroll 16
        for (int i = 0; i < PR; ++i) {
          const double f = ua[i][t];
#pragma GCC unroll 8
          for (int q = 0; q < V; ++q) acc[i][q] = acc[i][q] - f * pv[q];
        }
      }
#pragma GCC unroll 16
      for (int i = 0; i < PR; ++i) {
        if (i < rows) {
#pragma GCC unroll 8
          for (int q = 0; q < V; ++q) store(p[a0 + i] + k + q * W, acc[i][q]);
        }
      }
    }
  }
  void scalar(long k) const {
    for (int a = 0; a + 1 < kc; ++a) {
      double acc = p[a][k];
      for (int t = a + 1; t < kc; ++t) acc = acc - u[a * ld + t] * p[t][k];
      p[a][k] = acc;
    }
  }
};

}  // namespace matrix::detail::MATRIX_PATH
