// The exponent bounds behind skipping products too small to change an
// element, so that the benchmark matrix's decay into subnormals costs no
// microcode assists.
//
// Subnormal products are common here (the benchmark matrix decays to
// 2^-999, and far from the diagonal f and p are both tiny), and on many
// CPUs a subnormal result costs a microcode assist per vector instruction.
// But a product of magnitude at most 2^-1016 leaves any c with |c| >=
// 2^-960, and any infinite or NaN c, exactly as it is: below |c| the
// doubles are at least 2^-1013 apart, so c - f * p rounds back to c. So for
// each tile the driver splits the pivots in three runs (update_tile_in_runs,
// kernels/tiny_products.hpp):
//   - leading pivots whose products are all that small, skipped when no
//     element of the tile is small: they would have been the identity;
//   - pivots whose products may be subnormal in some lanes, done by
//     update_tile_masked, which multiplies by zero where a lane's product
//     is that small and its c still large, and so only ever meets products
//     of at least 2^-1017, which are normal, elsewhere;
//   - the rest, whose products are all normal (or zero), by update_tile.
//
// Magnitudes are bounded by biased exponents e: a normal or subnormal x has
// |x| < 2^(e - 1022), so |f * p| rounds to at most 2^-1016 when e_f + e_p
// <= 1028; and nonzero normal f and p have |f * p| >= 2^-1022 when e_f +
// e_p >= 1024.
#pragma once

namespace matrix::detail {
namespace {

inline constexpr unsigned tiny_product_exponents = 1028;
inline constexpr unsigned normal_product_exponents = 1024;
inline constexpr unsigned large_element_exponent = 63;  // 2^-960
inline constexpr unsigned exponent_field = 0x7FF;
inline constexpr int exponent_shift = 52;

inline unsigned exponent_of(double x) {
  unsigned long long b;
  __builtin_memcpy(&b, &x, sizeof b);
  return static_cast<unsigned>(b >> exponent_shift) & exponent_field;
}

}  // namespace
}  // namespace matrix::detail
