// The blocked inversion for the avx2 instruction set. This file is compiled
// with that set's flags; see matrix/CMakeLists.txt.
#include <cstdint>

#include "invert.hpp"
#include "paths.hpp"

#define MATRIX_W 4
#define MATRIX_MR 4
#define MATRIX_NR 8
#define MATRIX_KB 64
#define MATRIX_NC 256

namespace matrix::detail::avx2 {

#include "kernel.hpp"
// kernel.hpp first: the driver builds on its tile update.
#include "blocked.hpp"

#include "path_entries_impl.hpp"

}  // namespace matrix::detail::avx2
