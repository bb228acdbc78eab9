// The table of instruction sets: one row per compiled path of the blocked
// inversion, with everything that differs between them. The path's unit
// (isa/path_unit.cpp, compiled once per row with the flags that
// matrix/CMakeLists.txt lists for it) builds its kernels from its row's
// constants and fills its function table; dispatch, the threaded schedule,
// the harness and the tests walk the rows. Plain constants and pointers
// only: no vector type crosses this header.
//
// Adding an instruction set: its enumerator and row here, the line that
// compiles its unit in matrix/CMakeLists.txt, and, if the CPU must be asked
// for a feature no row needed before, its enumerator below and its probe in
// isa/cpu_features.cpp (docs/layout.md).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace matrix {

// The compiled variants of the blocked inversion, one per row below, in the
// order of preference: dispatch takes the last one the CPU runs. baseline is
// the target's own vector unit, which every CPU of the target has.
#if defined(__x86_64__)
enum class simd_path { baseline, avx2, avx512 };
#else
enum class simd_path { baseline };
#endif

namespace detail {

// The CPU features a path may need beyond the target's baseline.
enum class cpu_feature { none, avx2, avx512f };

// Whether this CPU (and its OS, which must save the registers) supports the
// feature (isa/cpu_features.cpp). Asked on every call rather than cached:
// the compiler runtime keeps the CPU description, and the library keeps no
// state of its own.
bool cpu_supports(cpu_feature feature);

struct path_functions;

struct isa_row {
  simd_path path;
  const char* name;                 // as the tests, the harness and its report print it
  cpu_feature feature;              // what the CPU (and OS) must support
  int vector_doubles;               // doubles per vector register
  int vector_registers;             // in the register file
  int tile_rows;                    // the tile update's rows (a row chunk)...
  int tile_columns;                 // ...and columns, held in registers across a block
  int block_pivots;                 // pivots per block
  int sweep_columns;                // widest column range whose pivot rows are packed at once
  int pair_sweep_columns;           // the same for a pair of blocks' outer pass; 0: blocks one at a time
  int strip_rows;                   // the pivot rows' strips: rows held in registers...
  int strip_vectors;                // ...times vectors of each
  int panel_accumulators;           // vectors the panel sweeps keep in registers
  int smallest_blocked_order;       // below it the small-order schedules are faster
  int largest_register_order;       // single matrices up to it are held in registers whole...
  int largest_unrolled_order;       // ...every pivot step a copy of its own up to it, in a loop beyond...
  int largest_stacked_order;        // ...past the register order on the stack, four pivots a pass, up to it...
  int largest_half_width_order;     // ...in vectors of half the width up to it (0: none)
  int smallest_group_order;         // from it to the blocked order, pivots a group at a time...
  int group_pivots;                 // ...of this many, every other row taking them in one pass...
  int group_tile_rows;              // ...in tiles of these rows...
  int group_tile_vectors;           // ...times vectors, held in registers across the group
  int group_last_tile_vectors;      // where a row has this many vectors left, one tile takes them all
  int group_pivot_row_vectors;      // the group's own rows go this many vectors at a time
  int smallest_wide_group_order;    // from it, groups of twice group_pivots (none where it is the blocked order)
  int largest_register_lane_order;  // batches up to it hold one matrix per lane in registers...
  int largest_paired_lane_order;    // ...two groups of W at once up to it...
  int largest_whole_set_order;      // ...whole sets of those by code of their own up to it...
  int smallest_lane_stream_order;   // ...rows streamed through the pivots from it...
  int lane_short_block_columns;     // ...a row's last columns short of a vector in blocks of it...
  int lane_set_gather_columns;      // ...and a whole set's rows in blocks of at most it...
  int lane_leftovers_by_group;      // ...what is left of a pair of groups by one group's code (1) or as a pair (0)...
  int largest_lane_order;           // ...and up to it in stack scratch...
  int largest_lane_single_order;    // ...taking a pair of pivots a row at a time up to it, four rows beyond...
  int smallest_lane_step_order;     // ...four pivots a pass from it (past largest_lane_order: never)
  int cache_line_bytes;             // the unit of prefetches and of alignment
  const path_functions* functions;  // what the row's unit compiled
};

// Tile shapes were chosen from the tile update alone in the first-level
// cache, candidate shapes compiled side by side into one process and timed
// interleaved (medians of 21), on an Intel Xeon of the Skylake-SP class
// shared with busy neighbours, where the front end is what runs short; so
// the fewer instructions per multiply-subtract pair, the better. AVX2's
// was chosen again on the Zen 3 guest, from the whole inversion (its row). The
// orders below which the plain loop wins were timed the same way against
// invert_matrix_reference, on a random matrix with a lifted diagonal.
// Below the blocked order a single matrix is held in registers whole up to
// largest_register_order, a vector per W columns of each row (about 2W x 2W
// fills the register file; beyond it the compiler's spills stay in the
// first-level cache, and on AVX2 still beat the pivot groups up to 4W x 4W,
// below), and is inverted in place a row at a time beyond. Each order's
// pivot steps are unrolled up to largest_unrolled_order; beyond it (where
// the matrix is on the stack anyway) the pivots go in a loop, two at a
// time, each pass's rows and vectors unrolled: one copy per pivot of every
// order up to 32 took GCC minutes (the AVX-512 unit: 99 s at -O3, 687 s
// under AddressSanitizer; about 55 s at -O3 with the loop from 21).
// A batch holds one matrix per vector lane: in registers up to
// largest_register_lane_order, in stack scratch up to largest_lane_order
// (its square times W doubles), each matrix by itself beyond. In the scratch the
// rows take each pair of pivots four at once in one pass over the pivot
// rows from past largest_lane_single_order, the order up to which a row at
// a time measured faster (AVX-512, Zen 5; on AVX2, the Zen 3 guest, one
// pinned core, old and new builds' processes alternated, medians of 8
// ratios: four rows at once took 0.89 to 0.93 of a row at a time's time at
// n = 14 to 16, 1.17 at 11, and no better at 9 to 13, while the two or
// three rows left over went a row at a time; with those in one pass as
// well, four rows at once took 0.92 to 0.94 of it at 12 in a probe with both
// builds in one process, but 1.09 in the harness, 12 pairs of alternated
// processes, so AVX2 keeps a row at a time up to 13, docs/small-matrices.md).
// From smallest_lane_step_order the scratch's rows take four pivots a pass
// instead, two rows at once (half the pair passes' stores), with the next
// step's checks and divisions prepared amid this step's passes: on AVX2 (the
// Zen 3 guest, old and new libraries in one process, medians of 400 ratios)
// 0.87 to 0.98 of the pair passes' time at 19 to 30 and 0.98 to 1.00 at 32;
// at every order from 11, 1.03 to 1.28 at 11 to 17 and 0.99 to 1.00 at 18.
// The other rows keep the pairs (not timed so), except AVX-512 (its row).
// AVX2's lanes in registers stream each row through the pivots
// (schedule/register_lanes.hpp), a row of n vectors held at once, which
// pays up to n = 10: the old and new libraries in one process on the Zen 3
// guest, medians of 300 to 400 ratios in 5 runs, 0.64 to 0.81 of the
// scratch's time at 9, 0.69 to 0.98 at 10, 0.82 to 1.07 at 11, and in 3
// runs 0.99 to 1.12 at 12, 1.08 to 1.27 at 13 and 14 (GCC spills part of
// a row held in registers from about 10 on).
// How the lanes in registers go (schedule/register_lanes.hpp): two groups
// of W matrices together up to largest_paired_lane_order (with AVX2 one
// group at 3 and 4 took 1.17 and 1.14 times as long; with AVX-512 on Zen 5
// one group at 3 and 4 took 0.91 and 0.78 of two groups' time, against two
// groups' code for any count; on Zen 4 two groups as whole sets won from 2
// to 8, the AVX-512 row). Whole sets (no lane checked against the count, no
// identity lane) take code of their own up to largest_whole_set_order:
// the Zen 3 guest, the old and new libraries in one process, batch by
// batch, medians of 400 to 500 ratios in each of 4 to 6 processes, AVX2
// 0.79 to 0.84 of the time at n = 2, 0.90 to 0.94 at 3, 0.85 to 0.93 at 4;
// SSE2 0.77 to 0.78, 0.93 to 0.96 and 0.80 to 0.90; with one group, whole
// sets' code took 1.14 to 1.22 of the time at 8 with AVX2 (fewer
// instructions and stores, but not faster), and SSE2's kept more of its
// values on the stack (477 stores there against 369); AVX-512 one group's
// 1.13 at 3 (Zen 4, the probe of its row). From
// smallest_lane_stream_order the rows stream through the pivots: on AVX2
// (the same guest and probe, medians of 300 to 400 ratios) 0.63 to 0.84 of
// the time at n = 8, 0.71 at 7, 0.96 at 6, 0.99 at 5 (618 vector stores a
// set at 8 before, about 144 run now); its whole sets streamed from n = 3
// (medians of 500 ratios) 0.89 to 0.98 of the whole-set code's time at 4
// and 0.93 to 0.96 at 3, but at 2, where that code keeps everything in
// registers, 1.11 to 1.23. SSE2 keeps every pivot taken at once, not timed
// streamed. On AVX-512 (Zen 4, its row's probe) one group streamed took
// 1.00 and 1.12 of every pivot at once at 3 and 4, 1.07 and 1.03 at 5 and 6
// (rows in and out a whole vector at a time), 0.94 at 7, 0.97 at 8, 0.85
// at 9. A row's last columns short of a vector go in and out
// lane_short_block_columns at a time: on vectors of 8, 5 to 7 columns
// otherwise take the whole transpose of 8 (24 shuffles a row of 8
// matrices), and blocks of 4 and the rest took 0.94, 0.88 and 0.93 of that
// time at 5 to 7. A whole set's rows go in at most lane_set_gather_columns
// at a time.
// The blocked orders
// of SSE2 and AVX2 were then timed again against the small schedule (it
// takes two pivots a pass over the rows), on the AMD EPYC (Zen 3) KVM guest
// this project is measured on, a pinned core shared with busy neighbours,
// medians of 15 interleaved ratios of many distinct matrices: AVX2's
// blocked inversion took 1.18 times the small schedule's time at 64 and
// 0.91 at 80, SSE2's 1.12 at 192 (AVX2's was later timed against the
// pivot groups instead: its row). The AVX-512 and NEON figures are set by
// their register files and were not timed (no such machine here).
// Between the two, from smallest_group_order, pivots go group_pivots at a
// time: each other row takes the group in one pass, group_tile_rows x
// group_tile_vectors held in registers (schedule/pivot_groups.hpp); where
// that order equals the blocked one the path has no such range. Its orders
// were timed on an AMD EPYC (Zen 5, AVX-512 at full width) KVM guest, one
// pinned core, the harness's processes for the old and new builds
// alternated, medians of 3 ratios of many distinct matrices (the harness's
// calls contender) and of one matrix again and again from 128 on (fast):
// AVX-512 groups took 0.52 of the row schedule's time at 24, 0.34 to 0.42
// of the blocked inversion's at 32 to 64, 0.67 at 96, 0.77 at 128, 0.92 at
// 144 and 1.11 at 160; AVX2 groups of 4 (4 x 2 tiles) 0.80 to 0.94 of the
// row or blocked schedule's at 16 to 72, 0.99 at 96, 1.08 at 128; SSE2
// groups of 4 (3 x 3) 1.27 to 1.57 of the row schedule's, so SSE2 keeps it.
// Tiles of 8 x 3 on AVX-512 took 0.92 to 0.94 of 4 x 4's time at 24 and 32
// but 1.11 at 96 and 128, 4 x 6 1.0 to 1.14 throughout.
// The pivot-row strips hold strip_rows x strip_vectors accumulators, one
// pivot row's strip_vectors and a multiplier (a static_assert checks that
// they fit the registers); the panel sweeps keep panel_accumulators.
#if defined(__x86_64__)
namespace sse2 {
extern const path_functions functions;
}
namespace avx2 {
extern const path_functions functions;
}
namespace avx512 {
extern const path_functions functions;
}

inline constexpr isa_row isa_rows[] = {
    // SSE2: 16 registers; 4 x 6 keeps 12 accumulators and leaves room for
    // the three pivot-row vectors and a multiplier (SSE2 has no broadcast
    // load, so each multiplier costs a load and a shuffle). 0.94 of the
    // sse2 peak on a quiet core, 0.62 beside a busy neighbour. The small
    // schedule is faster up to n = 192 at least (above).
    {.path = simd_path::baseline,
     .name = "sse2",
     .feature = cpu_feature::none,
     .vector_doubles = 2,
     .vector_registers = 16,
     .tile_rows = 4,
     .tile_columns = 6,
     .block_pivots = 64,
     .sweep_columns = 252,
     .pair_sweep_columns = 0,
     .strip_rows = 4,
     .strip_vectors = 3,
     .panel_accumulators = 8,
     .smallest_blocked_order = 192,
     .largest_register_order = 8,
     .largest_unrolled_order = 8,
     .largest_stacked_order = 8,
     .largest_half_width_order = 0,
     .smallest_group_order = 192,
     .group_pivots = 4,
     .group_tile_rows = 3,
     .group_tile_vectors = 3,
     .group_last_tile_vectors = 3,
     .group_pivot_row_vectors = 2,
     .smallest_wide_group_order = 192,
     .largest_register_lane_order = 8,
     .largest_paired_lane_order = 4,
     .largest_whole_set_order = 4,
     .smallest_lane_stream_order = 9,
     .lane_short_block_columns = 2,
     .lane_set_gather_columns = 2,
     .lane_leftovers_by_group = 0,
     .largest_lane_order = 32,
     .largest_lane_single_order = 16,
     .smallest_lane_step_order = 33,
     .cache_line_bytes = 64,
     .functions = &sse2::functions},
    // AVX2: 16 registers. 6 x 8 holds 12 accumulators, the pivot row's 2
    // vectors, a broadcast multiplier and a product: all 16, no spill in
    // the tile update's loop (read in its object code), 6 broadcasts and 2
    // loads per 12 vector pairs. Chosen on the AMD EPYC (Zen 3) KVM guest,
    // one pinned core shared with busy neighbours, where the multiply and
    // add pipes run as fast unfused as fused. The tile update alone in the
    // first-level cache hardly tells the shapes apart there (0.84 to 0.92
    // of the peak timed beside it, medians of 21 interleaved runs: 4 x 12
    // reloading the pivot row 0.84, 6 x 8 0.88, 5 x 8 0.92, 3 x 16
    // reloading 0.90, 3 x 12 0.89, 4 x 8 0.87; 8 x 4, 12 x 4 and 4 x 12
    // held in registers, which spills, 0.71 to 0.77). The inversion itself
    // does: every chunk of rows streams the sweep's packed pivot rows from
    // the second-level cache, 8 / tile_rows bytes a pair, and the chunk's
    // multipliers are padded to whole vectors. Each shape's whole
    // single-thread inversion of the general matrix compiled side by side
    // in one process, interleaved, bits checked equal (medians of 81, 41
    // and 7 ratios at n = 512, 1000 and 2000), took of 4 x 12's time: 6 x 8
    // 0.90, 0.87, 0.79; 4 x 8 0.91, 0.94, 0.94; 5 x 8 0.96, 0.95, 0.86;
    // 3 x 12 0.97, 0.98, 0.98; 3 x 16 reloading 0.99, 1.05, 1.07; 4 x 8
    // reloading 1.04, 1.08, 1.07. A later run of 6 x 8 against 4 x 12
    // alone (medians of 151, 61, 21 and 25 ratios): 0.99 at 512, 0.96 at
    // 1000, 0.86 at 1500, 0.92 at 2000. The harness's fast, old and new
    // builds' processes alternated, medians of 16 ratios: 0.97, 0.86 and
    // 0.93 at 512, 1000 and 2000; of 10 more: 1.00, 0.89 and 1.01. At
    // the small blocked orders, the same guest, core 1 pinned, the
    // harness's calls and fast, old and new builds' processes alternated
    // (3 repetitions each, spreads of 10 to 40% within a run), medians of
    // 6 ratios: 0.97 to 1.21 of 4 x 12's time at 49 to 128, 0.90 at 181,
    // 1.04 at 256; of 5 more at 56, 64, 96 and 128 (5 repetitions): calls
    // 0.90, 1.06, 0.94, 1.05, fast 1.03, 1.10, 1.01, 1.04. Up to n = 64
    // the blocked inversion is one block with no other rows, so no tile
    // update runs and both builds run the same code there: the first
    // run's 1.14 to 1.21 at 56 and 64 is that run's noise, not the tile.
    // Timed in one process instead, interleaved, one matrix again and
    // again, bits checked equal (medians of 401 ratios, core 2): 1.01 at
    // 56, 0.99 to 1.02 at 72 to 256. Nothing measured slower, so the
    // blocked order, set against the groups where no tile runs, stays. The
    // sweep is 256 columns, whole tiles of 8, the widest the stated stack
    // bound holds: 128 and 192 took 1.07 to 1.10 and 1.04 to 1.06 of its
    // time at 512 to 2000 (the same in-process timing, medians of 61, 31
    // and 7); strips of 6 x 2 or 4 x 3 and prefetching the tiles 2 or 8
    // tiles ahead instead of 4 came within 0.95 to 1.05, no gain beyond
    // the noise, and were not kept. Where the time goes, the same guest, core
    // 1 (perf record -e cpu-clock on the harness's fast, general matrix;
    // shares of the inversion's samples at n = 1000 / 2000): the tile update
    // 69 / 77 %, of which its pivot loop 56 / 62 % and the loads and stores of
    // the tile's elements 5 / 9 %; the pivot-row strips 6 / 3 %, the panel
    // sweeps 8 / 4 %, the panel transposes 4 %, the exponent bounds 3-4 %, the
    // prefetch of the next chunk's panel columns 3 %. The pivot loop does 94 /
    // 97 % of the pairs in that 56 / 62 % of the time, so in place it runs at
    // about 1.6 times the whole inversion's rate, which was 0.54 to 0.61 of
    // the peak (medians of 8 runs at n = 512 to 2000): near its rate in the
    // first-level cache (0.86 in the quietest run here), so the packed rows
    // streaming from the second-level cache cost it little, and the tile's
    // start and the passes around it are the rest. Matrices on 2 MiB pages
    // (madvise) took 0.99 and 1.06 of the time on 4 KiB ones at 1000 and 2000:
    // no TLB bound either. Tried on that guest, core 1, the old and new
    // inversions compiled side by side in one process, interleaved, bits
    // checked equal, medians of 9 to 61 ratios (n = 512, 1000, 2000), none
    // kept: a sweep item's first tiles, which no tile asks for, asked for an
    // item ahead: 1.00 to 1.01, 0.99 to 1.02, 0.98 to 1.02 of the old time
    // (one run 1.11); the harness's processes alternated (8 pairs, one
    // repetition) spread 0.65 to 1.86 a ratio, too noisy to tell; those and
    // the next panel columns asked for a few lines between tiles, not in one
    // burst: 0.98 to 1.02 at 1000; the tiles reading the multipliers in place
    // in the rows' panel columns (no transpose back each sweep): 1.03 at 512
    // in 3 runs of 3 (rows 4 KiB apart put the six rows' multipliers in one
    // cache set), 0.99 at 1000; 12 panel accumulators instead of 8: 1.05 at
    // 512, 1.00 at 1000. Kept, from that split again (perf on the
    // in-process probe, n = 2000): each sweep item's bound of the chunk's
    // multipliers cut to the smallest exponent, the only one the plain tile
    // reads, and the next item's panel columns asked for a row before each
    // of the first tiles, where in one burst they had waited for the miss
    // buffers (some 4 % of the samples). Against the old, same guest, core
    // 1, in one process, bits equal, medians of 41 ratios: 0.98, 0.98 and
    // 0.97 at 512, 1000 and 2000; of 31, 0.98, 0.97, 0.98; of 61, 0.97 and
    // 0.94 at 1000 and 2000; of 201, 0.98 at 128 and 256;
    // the old against itself 0.99 to 1.01. The harness's processes
    // alternated, medians of 20 pairs: 1.02, 0.99, 1.02 (0.70 to 1.52 a
    // ratio: a few per cent is below what it tells apart), of 8 at 128 and
    // 256: 1.01, 0.97. Not kept: that prefetch two items ahead (1.00, 1.02
    // at 1000, 2000), or to the first-level cache (1.00). A deeper block,
    // tried as it stands with the stack bound lifted (the same guest, core 1,
    // old and new libraries in one process, interleaved, bits equal, medians
    // of 7 to 61 ratios in several runs): 128 pivots took 1.13 to 1.15 of the
    // time at 512, 1.05 to 1.10 at 1000, 0.99 to 1.01 at 1500 and 0.88 to
    // 1.10 at 2000 (1.02 in the run of 25); 96 pivots 1.08, 1.03 to 1.06,
    // 1.00, 0.98; 128 with sweeps of 128 no better. At 128 the tile
    // update's samples fall by 13 to 15 % (perf, n = 1000 and 2000: half the
    // loads and stores of its elements), but the passes whose work per row
    // grows with the block rise more: the panel sweeps' samples 1.8 to 2.3
    // times, and steps 1 and 4, serial chains, some 9 times (15 % of the
    // samples at 512, even with the row taken through the registers in two
    // halves). Its factors alone (256 KiB) outgrow the stated stack bound,
    // too. So blocks go in pairs instead (schedule/block_pairs.hpp, from
    // n = 2 x 64 + 256 + 1): their own steps and panel sweeps those of 64
    // pivots, the rectangles between the two blocks' columns at a tile-like
    // rate, and one outer tile pass over both blocks' 128 pivots, in sweeps
    // of 112 columns, the widest whose packed rows and the chunk's 128
    // multipliers take one block's packed room (the scratch and factors
    // 223.25 KiB of the stated 240, 222.75 before; under AddressSanitizer
    // the multipliers beside that room overflowed the stack test). The
    // figures below are of sweeps of 120 with the multipliers beside it;
    // 112 took 0.99 at 1000 (31). The same guest, core 1, old and new libraries
    // in one process, interleaved, bits equal: a first cut with its scratch
    // off the stack and no skipping took 0.96 to 0.97 of the old time at
    // 512, 0.94 to 0.98 at 1000, 0.90 to 1.03 at 2000 (medians of 61, 31
    // and 9 ratios, sweeps of 256 or 128 alike); as kept, 0.99 and 1.00 at
    // 512, 0.98 twice at 1000, 0.99 and 0.98 at 2000 (medians of 61, 41 and
    // 11), 0.96 at 2000 in a third run, 0.79 at 4000 (3); the old against
    // itself 1.005; 0.997 and 1.000 at 128 and 256, where no pair runs
    // (401). The harness's processes alternated (fast, one repetition,
    // spreads of 0.6 to 2.9 a ratio) told otherwise at 2000: medians of 8
    // pairs 0.92 and 0.96 at 512 and 1000, of 14 1.08 at 2000. Its tiles through
    // the driver's skipping wrapper took some 3 % more than calling the
    // plain tile directly (1.04 against 0.98 at 1000). On paper, for the CPUs this row also serves and
    // no machine here has: AMD Zen 1 (each 256-bit
    // operation two 128-bit halves, two 128-bit loads a cycle) takes 12
    // cycles a pivot step for the 24 halves of products either way, in
    // which 6 x 8's 10 loads (of 128 bits or less) fit and 4 x 12's 28 (its memory
    // operands) do not; Intel client cores (Haswell to Alder Lake, two
    // ports for both multiplies and adds, two or three loads a cycle) are
    // bound by their FP ports in either shape, and 6 x 8 fetches a third
    // less of the packed rows from the second-level cache. The Skylake-SP
    // server core on which 4 x 12 was chosen (front-end bound: 28
    // instructions for 12 pairs there, 32 here) was not timed again. Pivot
    // groups below n = 57 (below 49 while they were of 4, below):
    // on the Zen 3 guest, one pinned core, a probe of the harness's calls
    // timing both schedules in one process (best of 60 batches of distinct
    // matrices per order, orders interleaved), the blocked inversion took
    // 1.06 of the groups' time at 48, 0.90 at 49, about 0.8 at 57 to 64 and
    // 72 to 95, 0.9 to 0.99 at 65 to 71 (a second block of a few pivots);
    // old and new builds' processes alternated, medians of 6 ratios, 49 to
    // 94 took 0.74 to 0.96 of the old time, 67 1.02 (both with 4 x 12
    // tiles). The 4 x 2 group tiles
    // are bound by their instructions, not by loads or the FP pipes: 176
    // for 32 vector pairs, 7.8 a pair over the whole inversion at n = 32,
    // against 6 a cycle of dispatch (docs/small-matrices.md). So from
    // n = 40 (smallest_wide_group_order) the groups are of 8, the same
    // tiles carrying twice the pivots per load and store of their
    // elements (284 instructions for 64 pairs, 6.4 a pair over the whole
    // inversion at 40): on the guest, core 12, a probe of invert_matrix on
    // batches of distinct matrices (best of 1000 per order, orders
    // interleaved), old and new builds' processes alternated, medians of
    // 10 ratios, 0.94 of the groups of 4's time at 40 and 41, 0.955 at 44,
    // 0.95 at 47, 0.90 at 48; from 32 they took 1.00 to 1.02 at 32 to 39
    // (0.97 at 37) for a tenth fewer instructions, so those keep groups of
    // 4. Where a row has 3 vectors left (17 to 20, 25 to 28, 33 to 36)
    // one 4 x 3 tile takes them (group_last_tile_vectors; one of its 12
    // accumulators goes through the stack) rather than a 4 x 2 and a 4 x
    // 1: 6 % fewer instructions, 0.92 to 0.96 of the time at 17 to 36 (the
    // probe, 8 and 10 pairs, against 0.96 to 1.04 at orders whose code did not
    // change). With groups of 8 the blocked order was timed again the same way
    // (groups up to 64 in one process against the blocked inversion, best
    // of 600 batches, medians of 7 runs): the blocked inversion took 1.16
    // to 1.28 of their time at 44 to 48, 1.05 to 1.13 at 49 to 56, 0.96 to
    // 1.04 at 57 to 64; old and new builds' processes alternated, medians
    // of 8 ratios, 49 to 56 took 0.87 to 0.95 of the old time, 57 to 64
    // 0.99 to 1.00 (the same code). A block that holds every row (n <= 64)
    // now skips the other rows' step and its exponent bounds, and from 65
    // the bounds per column group are made only where a chunk asks: 0.91 to
    // 0.93 of the old time at 57 to 64, 0.94 to 0.975 at 65 to 128 (the
    // probe, 8 pairs, twice); with the first, the blocked inversion took 1.09 to
    // 1.18 of the groups' time at 44 to 48 and 0.97 to 1.08 at 50 to 56,
    // so the cut stays at 57. The block's own rows (steps 1 and 4, 84 %
    // of a call at 64) now read and write a whole block's row a vector at
    // a time, and a last block of up to 32 or 48 columns takes the pivots
    // on 8 or 12 vectors: 0.94 to 0.96 of the old time at 64 to 96, 0.99
    // to 1.00 at 57 to 63 (docs/small-matrices.md). Single matrices stay
    // in registers up to n = 16: groups of 4
    // pivots over rows of 4 vectors cost an order of 13 to 15 what they
    // cost 16 (the padding of the last group and vector is work all the
    // same). On the Zen 3 guest, one pinned core, old and new builds'
    // processes alternated, medians of 8 ratios of the time per matrix
    // (best of 300 batches of 256 KiB of distinct matrices): n = 13 took
    // 0.55 of the groups' time, 14 0.60, 15 0.79, 16 0.80 (at 16 GCC keeps
    // the matrix on the stack, 1567 vector stores a call, and it retires
    // under 2 instructions a cycle; the groups 4, but 3 times as many). Up
    // to 20 gained
    // nothing measurable at 17 to 20 (0.74 to 1.08 between runs) for twice
    // the code of 16 per order.
    {.path = simd_path::avx2,
     .name = "avx2",
     .feature = cpu_feature::avx2,
     .vector_doubles = 4,
     .vector_registers = 16,
     .tile_rows = 6,
     .tile_columns = 8,
     .block_pivots = 64,
     .sweep_columns = 256,
     .pair_sweep_columns = 112,
     .strip_rows = 4,
     .strip_vectors = 2,
     .panel_accumulators = 8,
     .smallest_blocked_order = 57,
     .largest_register_order = 16,
     .largest_unrolled_order = 16,
     .largest_stacked_order = 16,
     .largest_half_width_order = 0,
     .smallest_group_order = 17,
     .group_pivots = 4,
     .group_tile_rows = 4,
     .group_tile_vectors = 2,
     .group_last_tile_vectors = 3,
     .group_pivot_row_vectors = 2,
     .smallest_wide_group_order = 40,
     .largest_register_lane_order = 10,
     .largest_paired_lane_order = 4,
     .largest_whole_set_order = 4,
     .smallest_lane_stream_order = 3,
     .lane_short_block_columns = 4,
     .lane_set_gather_columns = 2,
     .lane_leftovers_by_group = 0,
     .largest_lane_order = 32,
     .largest_lane_single_order = 13,
     .smallest_lane_step_order = 19,
     .cache_line_bytes = 64,
     .functions = &avx2::functions},
    // AVX-512: 32 registers. 16 x 8 has a single pivot-row vector, so each
    // multiplier is used once and the compiler folds its broadcast into the
    // multiply ({1to8}): 33 instructions for 16 vector pairs, against 42
    // for 8 x 16, whose 8 multipliers each serve two vectors and get
    // separate broadcasts. 10.52 G pairs/s against 9.24 for 8 x 16 and 9.70
    // for 8 x 24 (0.81, 0.71 and 0.75 of the avx512 peak of that run); on a
    // quiet core 16 x 8 reached 0.98. Pivot groups of 8, one vector of
    // columns, in 4 x 4 tiles, were faster below n = 152 on Zen 5 (above;
    // between 144 and 160, 152 itself not timed); on Zen 4 (below) only
    // below 96, where the cut now is. Batches kept their lanes in
    // registers up to n = 9 with every pivot taken at once: on an AMD EPYC
    // (Zen 5), one pinned core, interleaved processes, n = 9 took 0.75 of
    // the lane scratch's time, n = 10 and 12 took 1.03 and 1.36 (the
    // compiler's spills outgrow the scratch's own traffic). With the rows
    // streamed through the pivots from n = 5, two groups (16 matrices) up
    // to 8 as whole sets, and a row's last columns short of a vector in
    // blocks of 4, they go to 10 (the AMD EPYC Zen 4 guest, core 13 shared
    // with builds, the old and new libraries in one process, batch by
    // batch, bits checked equal, medians of 200 ratios, general matrix;
    // docs/small-matrices.md): streaming from 5 with the short blocks took
    // 0.99, 0.92, 0.91, 0.96 and 0.92 of the old time at 5 to 9 and 0.73
    // of the scratch's at 10; two groups on top of that 0.97, 0.80, 0.87,
    // 0.86, 0.90, 0.95 and 0.90 at 2 to 8, but 1.12 and 1.10 at 9 and 10.
    // Single matrices up to n = 4 are held in
    // vectors of 4 (largest_half_width_order): a row of 3 or 4 in a vector
    // of 8 was half padding, loaded and stored lane by lane, and n = 4 ran
    // at a quarter of AVX2's rate. The partial last vectors of larger
    // orders now load and store in halves, quarters and a last element. On
    // the AMD EPYC (Zen 4) KVM guest, core 11, old and new libraries in one
    // process, interleaved batches of distinct matrices, bits equal,
    // medians of 41 ratios, general matrix: 0.53 of the old time at n = 3,
    // 0.39 at 4, 0.46 at 5, 0.41 at 6 and 7, 0.66 at 12, 1.01 at 8 and 1.04
    // at 16 (whole vectors: the same code); the benchmark matrix the same.
    // Vectors of 4 up to n = 8 as well (two a row from 5) took 0.94 of one
    // vector of 8's time at 5, 1.07 at 6, 1.00 at 7 and 1.25 at 8: not kept.
    // Single matrices are held in registers up to n = 32 (4 vectors a row,
    // four times the register file; the spills stay in the first-level
    // cache), the pivot groups from 33: the same probe, medians of 41
    // ratios, registers up to 24 took 0.40 of the groups' time at 17, 0.44
    // at 18, 0.48 at 20, 0.46 at 21 and 23, 0.77 at 24; up to 32 against up
    // to 24 (31 ratios) 0.94 at 24, 0.77 at 25, 0.72 at 28, 0.73 at 29,
    // 0.68 at 31 and 1.00 at 32, where both run groups of 8 on whole
    // vectors. Groups of 16 pivots from 17 took 1.3 to 1.9 of the groups
    // of 8's time at 17 to 64, 1.07 at 96, 1.02 at 128: not kept. Past
    // n = 20 the pivots go in a loop, two a pass (largest_unrolled_order),
    // which the compiler takes in seconds where one copy per pivot of 21 to
    // 32 took it 45 s at -O3: against that unrolled code (the same probe,
    // core 14, medians of 41 ratios, bits equal) 0.84 at 21 and 23, 0.79 at
    // 24, 0.68 at 26, 0.66 at 29 and 0.62 at 32 (the benchmark matrix 0.78
    // at 24, 0.60 at 32); a loop from 17 took 1.27, 1.22, 1.16 and 1.09 of
    // the unrolled time at 17 to 20. The
    // harness's calls (general matrix, core 11, old and new builds'
    // processes alternated, 2 rounds, 8 to 12 other CPUs busy): 0.43 and
    // 0.44 G pairs/s old, 0.70 and 0.65 new at 3; 0.71, 0.68 and 1.62,
    // 1.28 at 4; 3.05, 3.40 and 7.30, 7.30 at 20; 4.10, 4.58 and 6.46, 6.66
    // at 28; 36 % of the peak at 16, 27 to 29 % at 32 (docs/small-matrices.md).
    // Against the AVX2 path in its own process it is still 0.69 to 0.98 of
    // AVX2's rate at 3 to 8 there (medians of 3 alternated pairs).
    // From 33 to 48 (largest_stacked_order) single matrices are copied to
    // the stack and take four pivots a pass (schedule/small_order.hpp),
    // where the pivot groups of 8 were: the Zen 4 guest, core 13, the old
    // and new libraries in one process, 256 KiB batches of distinct
    // matrices, bits equal, medians of 41 ratios, general matrix: 0.71 of
    // the groups' time at 33, 0.67 at 36, 0.72 at 40, 0.68 at 44, 0.75 at
    // 48; the benchmark matrix 0.71, 0.71 and 0.74 at 33, 40 and 48. The
    // same schedule from 21 took 1.06 to 1.11 of the two-a-pass loop's time
    // at 21 to 24 and 0.93 to 0.99 at 25 to 32 (one run, a build beside
    // it), so the loop keeps 21 to 32.
    // Sweeps of 240 columns, not 256: with the
    // panel of 16-row chunks the scratch and factors take 219.4 KiB, so that
    // a build under AddressSanitizer (GCC 12), whose frames are larger, stays
    // inside the stated stack bound as well (243.3 KiB with 256 and the
    // column groups' accumulators a quarter at a time, 235.3 now); on an AMD
    // EPYC (Zen 4) KVM guest, one core, the old and new libraries in one
    // process, bits equal, 240 took 1.00 of 256's time at 512 to 2000
    // (medians of 21, 21 and 9 ratios).
    // In the scratch, four pivots a pass from
    // n = 11, four rows at once: on the AMD EPYC (Zen 4) guest, one pinned
    // core, old and new libraries in one process, 256 KiB batches of
    // general matrices, medians of 60 ratios, 0.72 to 0.92 of the pair
    // passes' time at 11 to 32 (four rows against two: 0.94 to 0.97 at 16
    // to 30, 0.99 to 1.03 at 11 to 15 and 32). Lanes up to n = 48, a
    // 144 KiB scratch in the second-level cache: 0.56 to 0.65 of each
    // matrix's own call's time at 33 to 48 (medians of 40).
    // On an AMD EPYC (Zen 4, each 512-bit operation two 256-bit halves) KVM
    // guest, core 0 pinned, its neighbours busy with other work (some 12 of
    // 15 CPUs), blocks stay one at a time. Pairs of blocks
    // (schedule/block_pairs.hpp) in sweeps of 104 columns, the widest whose
    // packed rows and 128 multipliers take one block's packed room with
    // 16 x 8 tiles: the old and new libraries in one process, interleaved,
    // bits equal, a random matrix with a lifted diagonal, took 1.000, 0.999,
    // 1.001, 0.997 and 0.999 of the old time at 256 (no pair), 512, 1000,
    // 2000 and 4000 (medians of 201, 61, 41, 11 and 5 ratios); earlier runs
    // beside builds on the other cores 0.96 at 512 (61), 1.005 and 1.007 at
    // 1000 (31, 41), 0.99 and 0.975 at 2000 (9, 11), 1.045 and 1.035 at 4000
    // (3, 5). Sweeps of 64: 0.97, 1.03 and 1.00 at 512, 1000 and 2000.
    // The harness's fast, old and new builds' processes alternated (6 pairs,
    // 0.57 to 2.01 a ratio), benchmark / general matrix: 0.97 / 0.93 at 512,
    // 1.07 / 1.12 at 1000, 1.17 / 1.06 at 2000. Why pairs gain nothing here
    // (perf record -e cpu-clock on that probe at n = 1000): the tile update
    // has 79 % of the samples for (n - 64)^2 / n^2 = 0.88 of the pairs, and
    // its pivot loop 85 % of those, so the loads and stores of the tile's
    // elements that a pair halves are a few per cent of the tile, which the
    // pair's own passes take back; the harness's tile alone in the
    // first-level cache runs at 0.95 of the peak beside it (26.3 G pairs/s,
    // median of 3). The other 21 %, for the rest of the pairs, are the
    // panel sweeps, the pivot-row strips, the block's own steps and the
    // transposes between them. Against the AVX2 path in its own process, the
    // harness's fast, processes alternated beside a build on the other cores
    // (4 pairs, general / benchmark matrix), AVX-512 took 0.88 / 0.88 of
    // its time at 152, 0.89 / 1.04 at
    // 160, 0.72 / 0.88 at 176, 0.80 / 0.78 at 200, 0.75 / 0.82 at 256, 0.69
    // / 0.68 at 320 and 0.70 / 0.74 at 400. The blocked order, timed there
    // too (the harness's fast and calls, builds with other cuts, processes
    // alternated, benchmark and general matrix): groups up to 175 took 1.22
    // to 1.51 of the blocked inversion's time at 152, 160 and 168 (medians
    // of 5 pairs); the blocked inversion from 136 0.77 to 0.85 of the
    // groups' time at 136 and 144 (5 pairs), from 96 0.58 to 1.00 (most
    // 0.7 to 0.9) at 96 to 144 (6 pairs, a busy hour: 0.27 to 2.44 a
    // ratio); in one process, the old and new libraries interleaved, one
    // matrix again and again, bits equal (medians of 401 ratios), the
    // blocked inversion took 0.82, 0.82, 0.75 and 0.73 of the groups' time
    // at 96, 112, 128 and 144 (below 96 not timed). The overflow
    // under AddressSanitizer that first held the cut back, at 96 and 152
    // alike, was the sweeps of 256 and the column groups' accumulators
    // (above), not the order.
    {.path = simd_path::avx512,
     .name = "avx512",
     .feature = cpu_feature::avx512f,
     .vector_doubles = 8,
     .vector_registers = 32,
     .tile_rows = 16,
     .tile_columns = 8,
     .block_pivots = 64,
     .sweep_columns = 240,
     .pair_sweep_columns = 0,
     .strip_rows = 8,
     .strip_vectors = 3,
     .panel_accumulators = 16,
     .smallest_blocked_order = 96,
     .largest_register_order = 32,
     .largest_unrolled_order = 20,
     .largest_stacked_order = 48,
     .largest_half_width_order = 4,
     .smallest_group_order = 49,
     .group_pivots = 8,
     .group_tile_rows = 4,
     .group_tile_vectors = 4,
     .group_last_tile_vectors = 4,
     .group_pivot_row_vectors = 2,
     .smallest_wide_group_order = 96,
     .largest_register_lane_order = 10,
     .largest_paired_lane_order = 8,
     .largest_whole_set_order = 8,
     .smallest_lane_stream_order = 5,
     .lane_short_block_columns = 4,
     .lane_set_gather_columns = 8,
     .lane_leftovers_by_group = 1,
     .largest_lane_order = 48,
     .largest_lane_single_order = 16,
     .smallest_lane_step_order = 11,
     .cache_line_bytes = 64,
     .functions = &avx512::functions},
};
#elif defined(__aarch64__)
namespace neon {
extern const path_functions functions;
}

inline constexpr isa_row isa_rows[] = {
    // NEON (Advanced SIMD), which every aarch64 CPU has: 32 registers of
    // two doubles. Chosen on paper, not timed: no machine this project is
    // measured on runs aarch64 (the tests run it under qemu, which says
    // nothing of speed). 8 x 6 keeps 24 accumulators, the three pivot-row
    // vectors and the 8 multipliers in 4 registers, whose lanes the
    // by-element multiply reads: 31 of 32. Against 6 x 8 (also 24 pairs a
    // pivot step) it loads 3 pivot vectors rather than 4 per step and walks
    // the packed panel once per 8 rows rather than 6. The strips and panel
    // sweeps take AVX-512's register budget, the cut-off to the plain loop
    // SSE2's, whose vectors are as wide.
    {.path = simd_path::baseline,
     .name = "neon",
     .feature = cpu_feature::none,
     .vector_doubles = 2,
     .vector_registers = 32,
     .tile_rows = 8,
     .tile_columns = 6,
     .block_pivots = 64,
     .sweep_columns = 252,
     .pair_sweep_columns = 0,
     .strip_rows = 8,
     .strip_vectors = 3,
     .panel_accumulators = 16,
     .smallest_blocked_order = 144,
     .largest_register_order = 8,
     .largest_unrolled_order = 8,
     .largest_stacked_order = 8,
     .largest_half_width_order = 0,
     .smallest_group_order = 144,
     .group_pivots = 8,
     .group_tile_rows = 6,
     .group_tile_vectors = 4,
     .group_last_tile_vectors = 4,
     .group_pivot_row_vectors = 2,
     .smallest_wide_group_order = 144,
     .largest_register_lane_order = 8,
     .largest_paired_lane_order = 4,
     .largest_whole_set_order = 4,
     .smallest_lane_stream_order = 9,
     .lane_short_block_columns = 2,
     .lane_set_gather_columns = 2,
     .lane_leftovers_by_group = 0,
     .largest_lane_order = 32,
     .largest_lane_single_order = 16,
     .smallest_lane_step_order = 33,
     .cache_line_bytes = 64,
     .functions = &neon::functions},
};
#else
namespace portable {
extern const path_functions functions;
}

inline constexpr isa_row isa_rows[] = {
    // Elsewhere the compiler's generic vectors of two doubles, shaped as
    // SSE2 for a register file of 16; not timed.
    {.path = simd_path::baseline,
     .name = "portable",
     .feature = cpu_feature::none,
     .vector_doubles = 2,
     .vector_registers = 16,
     .tile_rows = 4,
     .tile_columns = 6,
     .block_pivots = 64,
     .sweep_columns = 252,
     .pair_sweep_columns = 0,
     .strip_rows = 4,
     .strip_vectors = 3,
     .panel_accumulators = 8,
     .smallest_blocked_order = 144,
     .largest_register_order = 8,
     .largest_unrolled_order = 8,
     .largest_stacked_order = 8,
     .largest_half_width_order = 0,
     .smallest_group_order = 144,
     .group_pivots = 4,
     .group_tile_rows = 3,
     .group_tile_vectors = 3,
     .group_last_tile_vectors = 3,
     .group_pivot_row_vectors = 2,
     .smallest_wide_group_order = 144,
     .largest_register_lane_order = 8,
     .largest_paired_lane_order = 4,
     .largest_whole_set_order = 4,
     .smallest_lane_stream_order = 9,
     .lane_short_block_columns = 2,
     .lane_set_gather_columns = 2,
     .lane_leftovers_by_group = 0,
     .largest_lane_order = 32,
     .largest_lane_single_order = 16,
     .smallest_lane_step_order = 33,
     .cache_line_bytes = 64,
     .functions = &portable::functions},
};
#endif

inline constexpr std::size_t isa_row_count = sizeof(isa_rows) / sizeof(isa_rows[0]);

constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < isa_row_count; ++i) {
    if (static_cast<std::size_t>(isa_rows[i].path) != i) return false;
  }
  return true;
}
static_assert(rows_follow_the_enum(), "row i is the path whose enumerator is i");

constexpr const isa_row& row_of(simd_path path) {
  return isa_rows[static_cast<std::size_t>(path)];
}

// The row of that name; a name no row has is a compile error where this is
// a constant expression (a path's unit finds its own row so).
constexpr const isa_row& row_named(std::string_view name) {
  for (const isa_row& row : isa_rows) {
    if (name == row.name) return row;
  }
  throw "no instruction set of that name";
}

// The largest cache line of any row: what data shared between threads,
// whatever path they run, is aligned to.
constexpr std::size_t largest_cache_line() {
  std::size_t bytes = 0;
  for (const isa_row& row : isa_rows) {
    if (static_cast<std::size_t>(row.cache_line_bytes) > bytes) bytes = static_cast<std::size_t>(row.cache_line_bytes);
  }
  return bytes;
}

}  // namespace detail

// Every path of this build, in the order of preference.
inline constexpr std::array<simd_path, detail::isa_row_count> all_simd_paths = [] {
  std::array<simd_path, detail::isa_row_count> paths{};
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = detail::isa_rows[i].path;
  return paths;
}();

}  // namespace matrix
