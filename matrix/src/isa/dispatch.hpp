// The one way from a path to its code: its row's function table.
#pragma once

#include "isa/path_functions.hpp"
#include "isa/table.hpp"

namespace matrix::detail {

inline const path_functions& functions_of(simd_path path) {
  return *row_of(path).functions;
}

}  // namespace matrix::detail
