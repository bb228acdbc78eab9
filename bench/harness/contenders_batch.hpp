// The contenders for many small matrices: a step inverts a batch of distinct
// matrices of one order and reports the time per matrix, so that every
// inversion is still credited with n^3 pairs and the rates compare with the
// single inversions'.
#pragma once

#include <cstddef>
#include <vector>

#include "contenders.hpp"
#include "invert.hpp"

namespace harness {

// The largest order the batch contenders run at.
inline constexpr int largest_batch_order = 128;

// Matrices in one step at order n: about 256 KiB of them (the second-level
// cache), and never fewer than 16; the threaded batch on T threads takes
// 8 T times as many ("batch-t<T>"), or a quarter of the shared cache's
// bytes at every T, at least T times as many ("batch-l3-t<T>"), both
// restored by the timing thread before every step; or T times as many,
// inverted twice a step and never restored ("batch-resident-t<T>").
int batch_size(int n);

// The largest cache the system reports for CPU 0 (its last level, shared
// by some or all of the CPUs), in bytes; 0 where it reports none.
std::size_t shared_cache_bytes();

// Appends the batch contenders of a process dedicated to `path`: the
// library's single calls ("calls") and batched entry ("batch") on that path,
// and, in the dispatched path's process, the plain loop on each matrix
// ("calls-reference"), the peers on each matrix ("batch-openblas",
// "eigen-fixed", "eigen-dynamic") and the threaded batch at each of
// `thread_counts` ("batch-t<T>", "batch-l3-t<T>", "batch-resident-t<T>"). A narrower path's process names its two
// after the path ("calls-<path>", "batch-<path>").
void add_batch_contenders(std::vector<contender>& all, matrix::simd_path path, bool dispatched,
                          const std::vector<int>& thread_counts);

}  // namespace harness
