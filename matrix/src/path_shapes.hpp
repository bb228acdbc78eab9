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

// Tile shapes were chosen with the path's tile update alone in the
// first-level cache (run_tile_kernel, against the peak of the same
// instruction set, on an Intel Xeon of the Skylake-SP class shared with busy
// neighbours, where the front end is what runs short). Counts are
// instructions per pivot step in the inner loop.

// SSE2: 16 registers; 4 x 6 keeps 12 accumulators and leaves room for the
// three pivot-row vectors and a multiplier. Measured 0.94 of the sse2 peak
// on a quiet core, 0.62 beside a busy neighbour (SSE2 has no broadcast
// load, so each multiplier costs a load and a shuffle).
inline constexpr path_shape baseline_shape{2, 4, 6, 64, 252, false, 224, cpu_feature::none};

// AVX2: 16 registers. 4 x 12 (12 accumulators, the pivot row read as the
// multiply's memory operand, one broadcast per tile row) takes 28
// instructions for 12 vector pairs, against 22 for 8 with 4 x 8; beside a
// busy neighbour both ran at 0.85-0.87 of the avx2 peak, on a quiet core
// 0.94-1.0. On an AMD Zen 1 core, where a 256-bit operation is two 128-bit
// halves on separate multiply and add pipes, the fewer instructions per
// pair still count and the memory operand costs no pipe of its own.
inline constexpr path_shape avx2_shape{4, 4, 12, 64, 252, true, 48, cpu_feature::avx2};

// AVX-512: 32 registers. 16 x 8 has one pivot-row vector, so each
// multiplier is used once and the compiler folds its broadcast into the
// multiply ({1to8}): 33 instructions for 16 vector pairs, against 42 for
// 8 x 16, which needs 8 separate broadcasts. Beside a busy neighbour 0.88
// against 0.81 of the avx512 peak; on a quiet core 0.97 against 0.99.
inline constexpr path_shape avx512_shape{8, 16, 8, 64, 256, false, 48, cpu_feature::avx512f};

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
