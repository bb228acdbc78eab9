// The inversion's single-threaded entry points, as a table for the tests that
// run each of them under some condition (a caller environment, a small
// stack).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "invert.hpp"
#include "matrix/matrix.h"
#include "matrix/matrix.hpp"

namespace matrix_test {

struct entry_point {
  std::string name;
  matrix::simd_path path;  // the path it needs, for the entries bound to one
  std::function<void(double**, std::int32_t)> invert;
};

inline void PrintTo(const entry_point& e, std::ostream* os) {
  *os << e.name;
}

inline std::vector<entry_point> single_threaded_entry_points() {
  std::vector<entry_point> entries = {
      {"invert_matrix", matrix::simd_path::baseline, matrix::invert_matrix},
      {"reference", matrix::simd_path::baseline, matrix::invert_matrix_reference},
      // The C entry over the row table's own block (alloc_matrix rows are n
      // elements apart): it builds a row table of its own.
      {"matrix_invert_contiguous", matrix::simd_path::baseline,
       [](double** m, std::int32_t n) { matrix_invert_contiguous(m[0], n, n); }},
      // A batch of one: the lanes' schedule with the other lanes absent.
      {"invert_matrices", matrix::simd_path::baseline,
       [](double** m, std::int32_t n) { matrix::invert_matrices(&m, 1, n, nullptr); }},
  };
  for (matrix::simd_path p : matrix::all_simd_paths) {
    entries.push_back(
        {matrix::simd_path_name(p), p, [p](double** m, std::int32_t n) { matrix::invert_matrix_on(p, m, n); }});
  }
  return entries;
}

}  // namespace matrix_test
