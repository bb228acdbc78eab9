// Entry points the library gains on its own schedule: the in-cache tile
// kernel of each path (matrix/src/invert.hpp) and the threaded inversion
// (matrix/matrix.hpp). The harness times each one as soon as the library
// declares it, with no configure-time check to fall out of date.
//
// How: a fallback template of the same name, in the global namespace where a
// using-directive also places the library's names for unqualified lookup.
// Overload resolution prefers the library's exact, non-template function when
// it exists; the fallback's return type `absent` tells when it does not. The
// fallback is never defined: it is only named in the discarded branch of an
// `if constexpr` inside a template, which is never instantiated.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "invert.hpp"
#include "matrix/matrix.hpp"

namespace harness_absent {
struct absent {};
}  // namespace harness_absent

template <class... Args>
harness_absent::absent run_tile_kernel(Args...);
template <class... Args>
harness_absent::absent invert_matrix_parallel(Args...);

namespace harness::entry_points {

using namespace matrix;  // NOLINT(google-build-using-namespace): the lookup described above

inline constexpr bool have_tile_kernel =
    !std::is_same_v<decltype(run_tile_kernel(std::declval<simd_path>(), std::declval<std::int64_t>())),
                    harness_absent::absent>;
inline constexpr bool have_parallel_inversion =
    !std::is_same_v<decltype(invert_matrix_parallel(std::declval<double**>(), std::declval<std::int32_t>(),
                                                    std::declval<std::int32_t>())),
                    harness_absent::absent>;

// Only called where the matching flag above is true. Templates, so that the
// call in the discarded branch is not even checked.
template <class Path = simd_path>
std::int64_t tile_kernel(Path path, std::int64_t pivot_steps) {
  if constexpr (have_tile_kernel) {
    return run_tile_kernel(path, pivot_steps);
  } else {
    return 0;
  }
}

template <class Rows = double**>
void parallel_inversion(Rows m, std::int32_t n, std::int32_t threads) {
  if constexpr (have_parallel_inversion) invert_matrix_parallel(m, n, threads);
}

}  // namespace harness::entry_points
