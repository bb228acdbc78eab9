// One description per compiled path of the blocked inversion: its tile, its
// block and sweep sizes, the order below which the plain loop wins, and the
// CPU feature that enables it. The per-path translation units build from
// their entry, dispatch reads the table, and the tests derive their edge
// orders from it. Plain constants only: no vector type crosses this header.
#pragma once

#include "invert.hpp"

namespace matrix::detail {

enum class cpu_feature { none, avx2, avx512f };

struct path_shape {
  int vector_doubles;          // doubles per vector register
  int tile_rows;               // the tile update's rows (a row chunk)...
  int tile_columns;            // ...and columns, held in registers across a block
  int block_pivots;            // pivots per block
  int sweep_columns;           // widest column range whose pivot rows are packed at once
  bool reload_pivot_row;       // the kernel reads the pivot row from memory for every tile row
  int smallest_blocked_order;  // below it the plain loop is faster
  cpu_feature feature;         // what the CPU (and OS) must support
};

// Tile shapes were chosen from the tile update alone in the first-level
// cache, candidate shapes compiled side by side into one process and timed
// interleaved (medians of 21), on an Intel Xeon of the Skylake-SP class
// shared with busy neighbours, where the front end is what runs short; so
// the fewer instructions per multiply-subtract pair, the better. The
// orders below which the plain loop wins were timed the same way against
// invert_matrix_reference, on a random matrix with a lifted diagonal.

// SSE2: 16 registers; 4 x 6 keeps 12 accumulators and leaves room for the
// three pivot-row vectors and a multiplier (SSE2 has no broadcast load, so
// each multiplier costs a load and a shuffle). 0.94 of the sse2 peak on a
// quiet core, 0.62 beside a busy neighbour. The plain loop is faster up to
// n = 128 (blocked 0.74 of its speed), even at 144 (1.02).
inline constexpr path_shape baseline_shape{2, 4, 6, 64, 252, false, 144, cpu_feature::none};

// AVX2: 16 registers. 4 x 12 holds 12 accumulators and reads the pivot row
// as the multiply's memory operand for every tile row, one broadcast per
// row: 28 instructions for 12 vector pairs. 5.19 G pairs/s against 4.50
// for 4 x 8 (22 for 8) and 3.97 for 8 x 4 (one pivot vector, a broadcast
// per row: 25 for 8). On an AMD Zen 1 core, where a 256-bit operation is
// two 128-bit halves on separate multiply and add pipes, the fewer
// instructions per pair still count and the memory operand takes no pipe
// of its own. The plain loop is faster below n = 48 (blocked 0.73 at 40,
// 1.06 at 48).
inline constexpr path_shape avx2_shape{4, 4, 12, 64, 252, true, 48, cpu_feature::avx2};

// AVX-512: 32 registers. 16 x 8 has a single pivot-row vector, so each
// multiplier is used once and the compiler folds its broadcast into the
// multiply ({1to8}): 33 instructions for 16 vector pairs, against 42 for
// 8 x 16, whose 8 multipliers each serve two vectors and get separate
// broadcasts. 10.52 G pairs/s against 9.24 for 8 x 16 and 9.70 for 8 x 24
// (0.81, 0.71 and 0.75 of the avx512 peak of that run); on a quiet core
// 16 x 8 reached 0.98. The plain loop is faster below n = 32 (blocked 0.90
// at 28, 1.07 at 32).
inline constexpr path_shape avx512_shape{8, 16, 8, 64, 256, false, 32, cpu_feature::avx512f};

constexpr path_shape shape_of(simd_path path) {
  switch (path) {
    case simd_path::baseline:
      return baseline_shape;
    case simd_path::avx2:
      return avx2_shape;
    case simd_path::avx512:
      return avx512_shape;
  }
  return baseline_shape;
}

}  // namespace matrix::detail
