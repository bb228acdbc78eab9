// When two inversions' results count as the same: equal bits, or both NaN.
// Which NaN comes out is not promised: where two NaNs meet in one operation
// the result carries one operand's sign and payload, and which one depends
// on how the path ordered the operands (a signalling NaN met on one path and
// a payload NaN on another, for example); that a NaN comes out, and where,
// is the same on every path.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace matrix_test {

inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

}  // namespace matrix_test
