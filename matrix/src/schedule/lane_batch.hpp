// Many small matrices of one order, one matrix per vector lane, in the
// vector unit of the path being compiled.
//
// Up to W matrices are interleaved into stack scratch, element (i, k) of all
// of them one vector, so each vector operation is the same plain-loop
// operation on every matrix at once: each lane sees exactly its own matrix's
// sequence of rounded products, differences and divisions. A lane whose
// pivot is unusable is written back to its matrix at that step, as the
// plain loop leaves it, and replaced by the identity, which the later steps
// keep as it is (pivot 1, multipliers 0) without a mask on every operation
// and without slow subnormal or NaN arithmetic in a lane no one reads.
#pragma once

#include <cstdint>

#include "invert.hpp"
#include "kernels/panel_transpose.hpp"
#include "kernels/vector.hpp"
#include "schedule/small_order.hpp"

namespace matrix::detail {
namespace {

// Up to the row's largest_lane_order the batch takes the lanes; beyond it a
// matrix's own rows give vectors long enough.
inline constexpr int largest_lane_order = path_row.largest_lane_order;

struct lane_scratch {
  alignas(64) double v[largest_lane_order * largest_lane_order * W];
};

// Lane b's element (i, k) sits at ((i * n + k) * W + b).
inline void scatter_lane(const double* s, int n, int b, double* const* m) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) m[i][k] = s[(i * n + k) * W + b];
  }
}

inline void identity_lane(double* s, int n, int b) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) s[(i * n + k) * W + b] = i == k ? 1.0 : 0.0;
  }
}

// Row i of every lane into the scratch, W columns at a time (transposed in
// registers), and back;
// `width` columns from c (at most W; the rest of the vectors is zero going
// in and left alone going out).
inline void gather_columns(double* s, int n, int i, int c, int width, const double* const (&rows)[W]) {
  vec v[W];
  for (int l = 0; l < W; ++l) {
    if (width == W) {
      v[l] = load(rows[l] + c);
    } else {
      v[l] = vec{};
      for (int t = 0; t < width; ++t) v[l][t] = rows[l][c + t];
    }
  }
  transpose(v);
  for (int t = 0; t < width; ++t) store(s + (i * n + c + t) * W, v[t]);
}

inline void scatter_columns(const double* s, int n, int i, int c, int width, double* const (&rows)[W], unsigned lanes) {
  vec v[W];
  for (int t = 0; t < W; ++t) v[t] = t < width ? load(s + (i * n + c + t) * W) : vec{};
  transpose(v);
  for (int l = 0; l < W; ++l) {
    if ((lanes >> l & 1u) == 0) continue;
    if (width == W) {
      store(rows[l] + c, v[l]);
    } else {
      for (int t = 0; t < width; ++t) rows[l][c + t] = v[l][t];
    }
  }
}

// The lanes past count read matrix 0, and are then made the identity.
template <int N>
inline void gather_lanes(double* s, int n_given, double* const* const* ms, int count) {
  const int n = N > 0 ? N : n_given;
#pragma GCC unroll 32
  for (int i = 0; i < n; ++i) {
    const double* rows[W];
    for (int l = 0; l < W; ++l) rows[l] = ms[l < count ? l : 0][i];
#pragma GCC unroll 8
    for (int c = 0; c < n; c += W) gather_columns(s, n, i, c, n - c < W ? n - c : static_cast<int>(W), rows);
  }
  for (int b = count; b < W; ++b) identity_lane(s, n, b);
}

template <int N>
inline void scatter_lanes(const double* s, int n_given, double* const* const* ms, unsigned lanes) {
  const int n = N > 0 ? N : n_given;
#pragma GCC unroll 32
  for (int i = 0; i < n; ++i) {
    double* rows[W];
    for (int l = 0; l < W; ++l) rows[l] = (lanes >> l & 1u) != 0 ? ms[l][i] : nullptr;
#pragma GCC unroll 8
    for (int c = 0; c < n; c += W) scatter_columns(s, n, i, c, n - c < W ? n - c : static_cast<int>(W), rows, lanes);
  }
}

// N > 0 fixes the order at compile time (n == N), so the small orders get
// their loops unrolled; N == 0 takes n as it comes.
template <int N>
inline void invert_lanes(double* const* const* ms, int count, int n_given, std::int32_t* pivots,
                         lane_scratch& scratch) {
  const int n = N > 0 ? N : n_given;
  double* const s = scratch.v;
  gather_lanes<N>(s, n, ms, count);
  const vec threshold = vec{} + pivot_threshold;
  const ivec magnitude = ivec{} + 0x7FFFFFFFFFFFFFFFLL;
  unsigned live = (1u << count) - 1u;  // lanes still working on a matrix
  for (int i = 0; i < n; ++i) {
    double* const pivot_row = s + i * n * W;
    const ivec usable = (ivec)((vec)((ivec)load(pivot_row + i * W) & magnitude) > threshold);
    for (int b = 0; b < count; ++b) {
      if ((live >> b & 1u) != 0 && usable[b] == 0) {
        scatter_lane(s, n, b, ms[b]);
        if (pivots != nullptr) pivots[b] = i;
        identity_lane(s, n, b);
        live &= ~(1u << b);
      }
    }
    const vec r = 1.0 / load(pivot_row + i * W);
    store(pivot_row + i * W, vec{} + 1.0);
#pragma GCC unroll 32
    for (int k = 0; k < n; ++k) store(pivot_row + k * W, r * load(pivot_row + k * W));
#pragma GCC unroll 32
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      double* const row = s + j * n * W;
      const vec f = load(row + i * W);
      store(row + i * W, vec{});
#pragma GCC unroll 32
      for (int k = 0; k < n; ++k) store(row + k * W, load(row + k * W) - f * load(pivot_row + k * W));
    }
  }
  scatter_lanes<N>(s, n, ms, live);
  for (int b = 0; b < count; ++b) {
    if ((live >> b & 1u) != 0 && pivots != nullptr) pivots[b] = n;
  }
}

}  // namespace
}  // namespace matrix::detail
