// The register-tiled update at the heart of the blocked inversion, written
// once over GCC/Clang vector extensions and compiled once per instruction
// set. Included only by the per-path translation units, inside their own
// namespace, after they define MATRIX_W (doubles per vector register),
// MATRIX_MR and MATRIX_NR (the tile's rows and columns).
//
// Every element is updated as c = c - f * p, one rounded product and one
// rounded difference per pivot, pivots in ascending order, starting from the
// stored c. That is exactly the sequence the plain loop applies to it, which
// is what keeps the blocked inversion bit for bit equal to it.
//
// Nothing here may use an inline function of a standard header: such code is
// emitted once per translation unit and the linker keeps any one copy, which
// could then be this path's instructions running on a CPU without them.

inline constexpr int W = MATRIX_W;
inline constexpr int MR = MATRIX_MR;
inline constexpr int NR = MATRIX_NR;
inline constexpr int NV = NR / W;  // vectors per tile row
inline constexpr int G = MR / W;   // vectors per tile column
static_assert(NR % W == 0 && MR % W == 0, "tiles are whole vectors");

typedef double vec __attribute__((vector_size(W * sizeof(double))));

inline vec load(const double* p) {
  vec v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, vec v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// c[r][0..NR) -= f[t][r] * p[t][col..col+NR) for t = 0 .. kc-1 in order.
// f is packed kc x MR; p holds kc row pointers, read from column col on; c
// holds MR row pointers already placed at the tile.
inline void update_tile(int kc, const double* f, const double* const* p, long col, double* const* c) {
  vec acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) acc[r][q] = load(c[r] + q * W);
  }
  for (int t = 0; t < kc; ++t) {
    const double* pt = p[t] + col;
    vec pv[NV];
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) pv[q] = load(pt + q * W);
    const double* ft = f + t * MR;
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const double fr = ft[r];
#pragma GCC unroll 16
      for (int q = 0; q < NV; ++q) acc[r][q] = acc[r][q] - fr * pv[q];
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) store(c[r] + q * W, acc[r][q]);
  }
}

typedef long long ivec __attribute__((vector_size(W * sizeof(double))));

// update_tile for pivots whose products may be subnormal in some lanes. A
// subnormal result costs a microcode assist on many CPUs, so a lane whose
// product is at most 2^-1022 (exponent bound e_f + e_p <= 1022) while its c
// is at least 2^-960, or infinite or NaN, multiplies by zero instead: that
// update is the identity either way (see blocked.hpp). Slower than
// update_tile, so the driver keeps it to the pivots that need it.
inline void update_tile_careful(int kc, const double* f, const double* const* p, long col, double* const* c) {
  vec acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) acc[r][q] = load(c[r] + q * W);
  }
  for (int t = 0; t < kc; ++t) {
    const double* pt = p[t] + col;
    vec pv[NV];
    ivec pe[NV];
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) {
      pv[q] = load(pt + q * W);
      pe[q] = ((ivec)pv[q] >> 52) & 0x7FF;
    }
    const double* ft = f + t * MR;
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const double fr = ft[r];
      unsigned long long fb;
      __builtin_memcpy(&fb, &fr, sizeof fb);
      const long long limit = 1022 - static_cast<long long>((fb >> 52) & 0x7FF);
#pragma GCC unroll 16
      for (int q = 0; q < NV; ++q) {
        const ivec ce = ((ivec)acc[r][q] >> 52) & 0x7FF;
        const ivec identity = (pe[q] <= limit) & (ce >= 63);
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

// The same update for a single row over columns [begin, end), with f a plain
// array of kc multipliers.
inline void update_row(int kc, const double* f, const double* const* p, long begin, long end, double* x) {
  constexpr int U = 4;  // independent vectors in flight per pivot
  long k = begin;
  for (; k + U * W <= end; k += U * W) {
    vec acc[U];
#pragma GCC unroll 8
    for (int q = 0; q < U; ++q) acc[q] = load(x + k + q * W);
    for (int t = 0; t < kc; ++t) {
      const double* pt = p[t] + k;
      const double ft = f[t];
#pragma GCC unroll 8
      for (int q = 0; q < U; ++q) acc[q] = acc[q] - ft * load(pt + q * W);
    }
#pragma GCC unroll 8
    for (int q = 0; q < U; ++q) store(x + k + q * W, acc[q]);
  }
  for (; k + W <= end; k += W) {
    vec acc = load(x + k);
    for (int t = 0; t < kc; ++t) acc = acc - f[t] * load(p[t] + k);
    store(x + k, acc);
  }
  for (; k < end; ++k) {
    double acc = x[k];
    for (int t = 0; t < kc; ++t) acc = acc - f[t] * p[t][k];
    x[k] = acc;
  }
}
