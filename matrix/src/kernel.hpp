// The register-tiled update at the heart of the blocked inversion, written
// once over GCC/Clang vector extensions and compiled once per instruction
// set. Included only by the per-path translation units, inside their own
// namespace, after they name their entry of path_shapes.hpp `shape`.
//
// Every element is updated as c = c - f * p, one rounded product and one
// rounded difference per pivot, pivots in ascending order, starting from the
// stored c. That is exactly the sequence the plain loop applies to it, which
// is what keeps the blocked inversion bit for bit equal to it.
//
// Nothing here may use an inline function of a standard header: such code is
// emitted once per translation unit and the linker keeps any one copy, which
// could then be this path's instructions running on a CPU without them.

inline constexpr long W = shape.vector_doubles;
inline constexpr long MR = shape.tile_rows;
inline constexpr long NR = shape.tile_columns;
inline constexpr long NV = NR / W;  // vectors per tile row
// The chunk's multipliers are packed kc x MP: each pivot's MR of them
// padded with zeros to whole vectors, which the panel sweeps work on.
inline constexpr long MP = (MR + W - 1) / W * W;
static_assert(NR % W == 0, "tile rows are whole vectors");

typedef double vec __attribute__((vector_size(W * sizeof(double))));

inline vec load(const double* p) {
  vec v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, vec v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// Where registers are few (AVX2's 16 hold the 12 accumulators), the pivot
// row is read again for every tile row, as the multiply's memory operand,
// rather than held: the empty asm with a memory clobber keeps the compiler
// from merging those reads into registers it does not have.
inline constexpr bool reload_pivot_row = shape.reload_pivot_row;
inline constexpr long prefetch_ahead = 4 * NR;  // elements along a tile's rows
inline constexpr int prefetch_spread = 4;       // pivot steps between two rows' prefetches
// c[r][0..NR) -= f[t][r] * p[t][0..NR) for t = 0 .. kc-1 in order. f is
// packed kc x MP, p packed kc x NR (both contiguous, so the pivot loop reads
// no pointer and no stride); c holds MR row pointers already placed at the
// tile.
// One pivot step of the tile: acc[r] -= ft[r] * pt, every row.
inline void pivot_step(vec (&acc)[MR][NV], const double* pt, const double* ft) {
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
    if (reload_pivot_row) __asm__ volatile("" ::: "memory");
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
    for (int q = 0; q < NR; q += 8) __builtin_prefetch(c[r] + prefetch_ahead + q, 1);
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

typedef long long ivec __attribute__((vector_size(W * sizeof(double))));

// Exponent sums e_f + e_p up to this bound products too small to change an
// element of magnitude 2^-960 or more (see blocked.hpp).
inline constexpr unsigned tiny_product_exponents = 1028;

// update_tile for pivots whose products may be subnormal in some lanes. A
// subnormal result costs a microcode assist on many CPUs, so a lane whose
// product is at most 2^-1016 (exponent bound e_f + e_p <= 1028) while its c
// is at least 2^-960, or infinite or NaN, multiplies by zero instead: that
// update is the identity either way (see blocked.hpp). The driver only
// calls this when every element of the tile starts that large. Slower than
// update_tile, so the driver keeps it to the pivots that need it.
inline void update_tile_careful(int kc, const double* f, const double* p, double* const* c) {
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
      pe[q] = ((ivec)pv[q] >> 52) & 0x7FF;
    }
    const double* ft = f + t * MP;
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const double fr = ft[r];
      unsigned long long fb;
      __builtin_memcpy(&fb, &fr, sizeof fb);
      const long long limit = tiny_product_exponents - static_cast<long long>((fb >> 52) & 0x7FF);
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

// The pivot rows of a block, a tile of columns at a time: while a tile of
// all the block's rows stays in the first-level cache, the rows receive
// their pivots in groups of PR held in registers, as in update_tile, with
// the pivots from inside the group (a triangle) taken from the registers.
// Columns [begin, end); rows are p[0..kc).
//
// eliminate_strips: row a gets x -= l[a][t] * p[t] for t < a, then x = r[a]
// * x: the rows reach the state their own pivot leaves them in.
// defer_strips: row a gets x -= u[a][t] * p[t] for t = a+1 .. kc-1, rows in
// ascending order, so every row still reads the later ones unchanged.
//
// A group holds PR rows of PV vectors: the accumulators and one pivot row's
// vectors must fit the register file (32 vector registers with AVX-512, 16
// below it) with a register to spare for the broadcast multiplier.
inline constexpr long PR = W == 8 ? 8 : 4;
inline constexpr long PV = W == 8 ? 3 : W == 4 ? 2 : 3;
static_assert(PR * PV + PV + 1 <= (W == 8 ? 32 : 16), "a pivot-row group fits the registers");

inline constexpr long PF = 2;  // tiles ahead that a group asks for

template <class RowOp>
inline void walk_strips(long begin, long end, RowOp op) {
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
        for (int q = 0; q < V * W; q += 8) __builtin_prefetch(p[a] + k + PF * V * W + q, 1);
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

struct defer_op {
  int kc;
  const double* u;  // kc x ld, row a holds a's multipliers
  long ld;
  double* const* p;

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
        for (int q = 0; q < V * W; q += 8) __builtin_prefetch(p[a] + k + PF * V * W + q, 1);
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
