// Prints whether the program started with flush-to-zero, and a hash of the
// bits invert_matrix gives on three operands: the benchmark matrix, one that
// decays into subnormals, and one whose tiny products the inversion skips.
// Built twice, linked with and without -ffast-math (whose start-up code
// turns flush-to-zero on), the two must print the same hash. Operands are
// made from bit patterns and hashed as integers, so nothing but the
// inversion computes in floating point.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "matrix/matrix.hpp"

namespace {

bool flush_to_zero_on() {
#if defined(__x86_64__)
  unsigned mxcsr = 0;
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
  return (mxcsr & 0x8040U) != 0;
#elif defined(__aarch64__)
  std::uint64_t fpcr = 0;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
  return (fpcr & (std::uint64_t{1} << 24)) != 0;
#else
  return false;
#endif
}

// 2^-k * (1 + mantissa / 2^52), rounded toward zero where it is subnormal.
double power_of_half(int k, std::uint64_t mantissa) {
  const int biased = 1023 - k;
  if (biased >= 1) return std::bit_cast<double>((static_cast<std::uint64_t>(biased) << 52) | mantissa);
  const int shift = 1 - biased;
  return shift > 52 ? 0.0 : std::bit_cast<double>(((std::uint64_t{1} << 52) | mantissa) >> shift);
}

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct hasher {
  std::uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a
  void add(double x) {
    const auto b = std::bit_cast<std::uint64_t>(x);
    for (int i = 0; i < 64; i += 8) h = (h ^ ((b >> i) & 0xFF)) * 0x100000001B3ULL;
  }
};

template <class Element>
void invert_and_hash(int n, Element element, hasher& hash) {
  double** m = matrix::alloc_matrix<double>(n, n);
  if (m == nullptr) std::exit(1);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[i][j] = element(i, j);
  matrix::invert_matrix(m, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) hash.add(m[i][j]);
  matrix::free_matrix(m);
}

}  // namespace

int main() {
  const bool flush = flush_to_zero_on();
  hasher hash;
  invert_and_hash(
      1000, [](int i, int j) { return power_of_half(i > j ? i - j : j - i, 0); }, hash);
  invert_and_hash(
      300,
      [](int i, int j) {
        const auto noise = mix(static_cast<std::uint64_t>(i) * 7919U + static_cast<std::uint64_t>(j));
        return power_of_half(9 * (i > j ? i - j : j - i), noise >> 12);
      },
      hash);
  invert_and_hash(
      3,
      [](int i, int j) {
        const double t = std::bit_cast<double>(std::uint64_t{1} << 34);  // 2^-1040
        const double rows[3][3] = {{1, t, t}, {1, 1e-16, 1}, {1, 1, 1}};
        return rows[i][j];
      },
      hash);
  std::printf("flush-to-zero at start: %s\nbits: %016llx\n", flush ? "on" : "off",
              static_cast<unsigned long long>(hash.h));
  return 0;
}
