// Library-internal entry points of the inversion, for this project's tests and
// measurement tools. Every one of them gives the same bits as the reference.
#pragma once

#include <cstdint>

namespace matrix {

// Usable pivots have a magnitude strictly greater than this.
inline constexpr double pivot_threshold = 1e-15;

// The straightforward pivot-row-column triple loop: the definition of the
// result that every faster path must reproduce bit for bit.
void invert_matrix_reference(double** m, std::int32_t n);

}  // namespace matrix
