// A deterministic pseudo-random matrix element in [-1, 1), a function of
// (i, j, seed) alone (a SplitMix64 step of the position), so that the tests'
// random matrices are the same on every machine and in every order of runs.
#pragma once

#include <cstdint>

namespace matrix_test {

inline double noise(int i, int j, std::uint64_t seed = 0) {
  std::uint64_t z =
      seed + 0x9E3779B97F4A7C15ULL * (static_cast<std::uint64_t>(i) * 7919U + static_cast<std::uint64_t>(j) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

}  // namespace matrix_test
