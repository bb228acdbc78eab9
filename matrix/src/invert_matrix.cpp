#include <cstdint>

#include "invert.hpp"
#include "matrix/matrix.hpp"

namespace matrix {

void invert_matrix(double** m, std::int32_t n) { invert_matrix_reference(m, n); }

}  // namespace matrix
