// The per-instruction-set builds of the blocked inversion. Only pointers and
// integers cross into them, never vector types, since each is compiled for
// its own instruction set.
#pragma once

#include <cstdint>

namespace matrix::detail {

namespace baseline {
std::int32_t invert_blocked(double** m, std::int32_t n);
std::int64_t run_tile_kernel(std::int64_t pivot_steps);
}  // namespace baseline
#if defined(__x86_64__)
namespace avx2 {
std::int32_t invert_blocked(double** m, std::int32_t n);
std::int64_t run_tile_kernel(std::int64_t pivot_steps);
}  // namespace avx2
namespace avx512 {
std::int32_t invert_blocked(double** m, std::int32_t n);
std::int64_t run_tile_kernel(std::int64_t pivot_steps);
}  // namespace avx512
#endif

}  // namespace matrix::detail
