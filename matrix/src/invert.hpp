// Library-internal entry points of the inversion, for this project's tests and
// measurement tools. Every one of them gives the same bits as the reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa/table.hpp"

namespace matrix {

// Usable pivots have a magnitude strictly greater than this.
inline constexpr double pivot_threshold = 1e-15;

// The most stack any single-threaded entry point of the inversion uses below
// its caller's frame, whatever the order and path: the per-path scratch and
// the block's factors (checked against it where the scratch is defined) and
// the frames around them. The README states it; a test runs every path on a
// thread with this much stack and a small margin. invert_matrix_parallel's
// callers need no more than a small frame (unless no worker can be had);
// its workers need more (threads/pool.hpp), on stacks the pool sizes itself.
inline constexpr std::size_t inversion_stack_bound = std::size_t{240} * 1024;

// The straightforward pivot-row-column triple loop: the definition of the
// result that every faster path must reproduce bit for bit. Returns the
// number of pivots used, as try_invert_matrix does. Like every entry point it
// computes in the IEEE default environment (fp_environment.hpp).
std::int32_t invert_matrix_reference(double** m, std::int32_t n);

// The compiled variants of the blocked inversion, simd_path and
// all_simd_paths, are the rows of isa/table.hpp: on x86-64 baseline is
// SSE2, then avx2 and avx512; on aarch64 baseline is NEON.

const char* simd_path_name(simd_path path);
// Whether this build has the path and this CPU (and OS) can run it.
bool simd_path_available(simd_path path);
// The widest available path: the one invert_matrix uses.
simd_path best_simd_path();
// The blocked inversion on the given path, which must be available. Returns
// the usable pivots it processed: n when the inversion completed, fewer
// when it stopped at an unusable one (0 for n <= 0).
std::int32_t invert_matrix_on(simd_path path, double** m, std::int32_t n);
// The blocked inversion on the given path shared among exactly `threads`
// threads (fewer only if the system refuses to start more; at least one),
// whatever the order: no cut-off to the single-threaded path. Returns the
// usable pivots processed, as invert_matrix_on does.
std::int32_t invert_matrix_parallel_on(simd_path path, double** m, std::int32_t n, std::int32_t threads);
// invert_matrices on the given path, which must be available.
void invert_matrices_on(simd_path path, double** const* ms, std::int32_t count, std::int32_t n,
                        std::int32_t* pivots_used);
// invert_matrices_on shared among a team of up to `threads`: the calling
// thread and up to threads - 1 of the pool's workers (fewer where fewer are
// idle and no more can be started; the calling thread alone where none can
// be had, or threads < 2), whatever the count.
void invert_matrices_parallel_on(simd_path path, double** const* ms, std::int32_t count, std::int32_t n,
                                 std::int32_t* pivots_used, std::int32_t threads);
// The hardware threads this process may run on (its CPU affinity mask where
// the system has one).
std::int32_t usable_hardware_threads();
// invert_matrix takes the small-order schedule below this order on this path.
std::int32_t smallest_blocked_order(simd_path path);

namespace detail {
// The reference loop in whatever environment the calling thread has.
std::int32_t reference_inversion(double** m, std::int32_t n);
}  // namespace detail

// The path's tile update alone, over operands that sit in the first-level
// cache as the driver feeds them (a packed pivot panel and packed
// multipliers), for about pivot_steps pivot steps in all: repeated updates
// of one tile over one block's panel. Returns the multiply-subtract pairs it
// performed, so that pairs over time is the kernel's rate in cache, to be
// set against the peak of the same instruction set. The path must be
// available; the tile's results go to a checksum that cannot be optimised
// away.
std::int64_t run_tile_kernel(simd_path path, std::int64_t pivot_steps);

// The multiply-subtract peak in the path's vector unit: `rounds` rounds of
// peak_pairs_per_round(path) pairs, separate multiplies and subtracts on
// independent chains in registers. factor must be 1.0 and come from memory
// the compiler cannot see through; the result depends on every chain. The
// path must be available.
double run_peak_chains(simd_path path, std::int64_t rounds, double factor);
std::int32_t peak_pairs_per_round(simd_path path);

}  // namespace matrix
