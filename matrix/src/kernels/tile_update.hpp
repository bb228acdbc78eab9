// The register-tiled update at the heart of the blocked inversion, written
// once over vector extensions and compiled once per instruction set.
//
// Every element is updated as c = c - f * p, one rounded product and one
// rounded difference per pivot, pivots in ascending order, starting from the
// stored c. That is exactly the sequence the plain loop applies to it, which
// is what keeps the blocked inversion bit for bit equal to it.
#pragma once

#include "kernels/exponents.hpp"
#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

inline constexpr long prefetch_ahead = 4 * NR;  // elements along a tile's rows
inline constexpr int prefetch_spread = 4;       // pivot steps between two rows' prefetches

// The tiles of a row that no tile before them asks for: its first ones, up
// to prefetch_ahead.
inline void prefetch_first_tiles(const double* x) {
#pragma GCC unroll 16
  for (long q = 0; q < prefetch_ahead; q += cache_line_doubles) __builtin_prefetch(x + q, 1, 2);
}
// c[r][0..NR) -= f[t][r] * p[t][0..NR) for t = 0 .. kc-1 in order. f is
// packed kc x MP, p packed kc x NR (both contiguous, so the pivot loop reads
// no pointer and no stride); c holds MR row pointers already placed at the
// tile.
// One pivot step of the tile: acc[r] -= ft[r] * pt, every row, the pivot
// row's NV vectors read once for all the tile's rows (each path's shape
// leaves registers for them beside the accumulators: isa/table.hpp).
inline void pivot_step(vec (&acc)[MR][NV], const double* pt, const double* ft) {
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
    const double fr = ft[r];
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) acc[r][q] = acc[r][q] - fr * load(pt + q * W);
  }
}

inline void update_tile(int kc, const double* f, const double* p, double* const* c) {
  vec acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) acc[r][q] = load(c[r] + q * W);
  }
  // Tiles go left to right along the rows: a tile a few on is asked for
  // early, one row every few pivot steps, since all at once the requests
  // fill the line buffers and stall (a prefetch past the end of a row is
  // harmless). The inner loop is kept rolled: unrolled, the compiler
  // interleaves its steps row by row, which chains the subtractions on
  // each accumulator.
  int t = 0;
  for (int r = 0; r < MR && t + prefetch_spread <= kc; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NR; q += cache_line_doubles) __builtin_prefetch(c[r] + prefetch_ahead + q, 1);
#pragma GCC unroll 1
    for (int u = 0; u < prefetch_spread; ++u, ++t) pivot_step(acc, p + t * NR, f + t * MP);
  }
#pragma GCC unroll 2
  for (; t < kc; ++t) pivot_step(acc, p + t * NR, f + t * MP);
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) store(c[r] + q * W, acc[r][q]);
  }
}

// update_tile for pivots whose products may be subnormal in some lanes,
// with those lanes masked. A subnormal result costs a microcode assist on
// many CPUs, so a lane whose product is at most 2^-1016 (exponent bound e_f
// + e_p <= 1028) while its c is at least 2^-960, or infinite or NaN,
// multiplies by zero instead: that update is the identity either way (see
// kernels/exponents.hpp). The driver only calls this when every element of
// the tile starts that large. Slower than update_tile, so the driver keeps
// it to the pivots that need it.
inline void update_tile_masked(int kc, const double* f, const double* p, double* const* c) {
  vec acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) acc[r][q] = load(c[r] + q * W);
  }
  for (int t = 0; t < kc; ++t) {
    const double* pt = p + t * NR;
    vec pv[NV];
    ivec pe[NV];
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) {
      pv[q] = load(pt + q * W);
      pe[q] = ((ivec)pv[q] >> exponent_shift) & exponent_field;
    }
    const double* ft = f + t * MP;
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const double fr = ft[r];
      const long long limit = tiny_product_exponents - static_cast<long long>(exponent_of(fr));
#pragma GCC unroll 16
      for (int q = 0; q < NV; ++q) {
        // The tile in memory still holds the starting values, which the
        // driver has checked are all large: a lane that still equals its
        // own is large too.
        const ivec same = (ivec)acc[r][q] == (ivec)load(c[r] + q * W);
        const ivec identity = (pe[q] <= limit) & same;
        const vec pu = (vec)((ivec)pv[q] & ~identity);
        acc[r][q] = acc[r][q] - fr * pu;
      }
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) store(c[r] + q * W, acc[r][q]);
  }
}

}  // namespace matrix::detail::MATRIX_PATH
