// The matrices every inversion is timed on, shared with the tests of the
// harness's result checks.
#pragma once

#include <cmath>
#include <cstdint>

namespace harness {

// The benchmark matrix 0.5^|i-j|: its far corners decay towards subnormal
// products, which the library proves to be no-ops and skips.
inline double benchmark_entry(int i, int j) {
  return std::pow(0.5, std::fabs(static_cast<double>(i - j)));
}

// A general, well-conditioned matrix: entries uniform in [-1, 1) from a
// fixed seed, with n added on the diagonal, so every row is diagonally
// dominant and no pivot of the elimination without pivoting is small. Each
// entry is a hash of its position, so it does not depend on the order the
// entries are generated in.
inline double general_entry(int i, int j, int n) {
  std::uint64_t x =
      0x5eed'1234'abcd'0001ULL + static_cast<std::uint64_t>(i) * 0x1'0000'0000ULL + static_cast<std::uint64_t>(j);
  // splitmix64's finaliser.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  const double uniform = static_cast<double>(x >> 11) * 0x1p-52 - 1.0;  // [-1, 1)
  return i == j ? uniform + n : uniform;
}

}  // namespace harness
