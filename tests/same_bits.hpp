// When two inversions' results count as the same: equal bits, except that
// two NaNs may differ in their sign bit. Which sign a NaN produced by an
// invalid operation carries depends on how the schedule ordered and negated
// the operands, which the inversion does not promise; its payload, and
// whether it is a NaN at all, must still match.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace matrix_test {

inline bool same_bits(double a, double b) {
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  const std::uint64_t x = std::bit_cast<std::uint64_t>(a);
  const std::uint64_t y = std::bit_cast<std::uint64_t>(b);
  if (x == y) return true;
  return std::isnan(a) && std::isnan(b) && (x ^ y) == sign;
}

}  // namespace matrix_test
